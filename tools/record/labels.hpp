// What tells records apart, for the labels of a picture that shows several.
#pragma once

#include <string>
#include <vector>

#include "record/record_file.hpp"

namespace factorize {

// Returns each record's label by what differs between the records, each
// part whole ("GCC 12.2, libgomp" against "Clang 14.0, libomp"), in the
// order a reader cares about: processor, host, compiler, OpenMP runtime,
// team, OMP_* variables, CPUs, then the compile flags one record has and
// another lacks; a record's name where nothing differs.
std::vector<std::string> distinction_labels(const std::vector<LoadedRecord>& records);

}  // namespace factorize
