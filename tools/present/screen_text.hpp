// What the screen command prints: the node's figures in the words every
// account uses, the cycles with the clock's interval.
#pragma once

#include <string>

#include "host/clock.hpp"
#include "host/screen.hpp"
#include "record/record.hpp"

namespace factorize {

// Returns the lines that the screen command prints.
std::string screen_text(const Screen& screen, const ClockMoments& clock, const RunHost& host);

}  // namespace factorize
