// What every reader of records derives from a record, in one place: the
// per-core rate with its fallback for records made before it was kept, the
// per-number samples that the bootstrap resamples, and what tells records
// apart in a picture's labels. compare, plot and report take these from
// here, and the picture script draws what plot hands it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/bootstrap.hpp"
#include "record/record_file.hpp"

namespace factorize {

// Returns the per-core rate a run sustained: the record's own, or, in a
// record made before it kept one, the per-member rate where every member had
// a core of its own (the team no larger than the cores, nor than its CPU
// affinity). Nothing otherwise: a per-member figure is never passed off as a
// per-core one.
std::optional<double> per_core_rate_of(const nlohmann::json& record);

// Returns a record's per-number per-core rates as one run of a side.
SideSamples samples_of(const nlohmann::json& record);

// Returns each record's label by what differs between the records, each
// part whole ("GCC 12.2, libgomp" against "Clang 14.0, libomp"), in the
// order a reader cares about: processor, host, compiler, OpenMP runtime,
// team, OMP_* variables, CPUs, then the compile flags one record has and
// another lacks; a record's name where nothing differs.
std::vector<std::string> distinction_labels(const std::vector<LoadedRecord>& records);

}  // namespace factorize
