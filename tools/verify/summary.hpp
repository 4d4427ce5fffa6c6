// What verify says of a run for people: the summary of a valid run, and
// the problems and warnings of any run as "NAME:LINE: text" lines.
#pragma once

#include <string>

#include "model/range.hpp"
#include "verify/verifier.hpp"

namespace factorize {

// Returns verify's summary of a valid run, one fact per line.
std::string verify_summary_text(const VerifyResult& result, const Range& range);

// Writes the problems and warnings as "NAME:LINE: text" lines, the first
// kKeptMessages of each and then how many more.
std::string messages_text(const VerifyResult& result, const std::string& name);

}  // namespace factorize
