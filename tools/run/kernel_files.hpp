// The kernel's files, /proc and /sys, read below the root that
// FACTORIZE_FSROOT=DIR names where it is set, as HWLOC_FSROOT does for the
// topology, so that tests can pose other kernels: made /proc and cgroup
// trees.
#pragma once

#include <optional>
#include <string>

namespace factorize {

// Returns path below the root that FACTORIZE_FSROOT names, or path itself.
std::string kernel_path(const std::string& path);

// Returns the first line of a kernel file (below the root), without its
// trailing spaces; nothing when it cannot be read.
std::optional<std::string> kernel_line(const std::string& path);

}  // namespace factorize
