// A measured division rate, as plan and the pictures use it; how it is
// measured on this machine is host/calibrate's.
#pragma once

#include <cstdint>

namespace factorize {

struct Calibration {
    double rate = 0;        // remainder tests per second on one core
    double seconds = 0;     // time spent dividing
    uint64_t tests = 0;     // remainder tests made
    uint64_t cofactor = 0;  // the prime that was divided
};

}  // namespace factorize
