// Reading many records for their views alone, fast: simdjson parses a whole
// run's megabyte several times faster than the general parser, and what a
// view does not need (the timeline's columns, the rate samples beside their
// rates, the members' own accounts) is left out as it is read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace factorize {

// Parses a record's bytes into out, keeping what its view needs; returns
// false where simdjson cannot (then the general parser says why).
bool parse_for_view(const std::string& bytes, nlohmann::json& out);

// Says whether a record's view leaves the value at this place out: a key at
// depth (1 for a section's own keys) under section and, below it, part.
bool left_out_of_view(int depth, const std::string& section, const std::string& part, const std::string& key);

}  // namespace factorize
