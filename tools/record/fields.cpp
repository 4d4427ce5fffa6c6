/*
 * Maps each Field to the path of keys where a record keeps that value, and reads values from a
 * loaded record by those paths. path_of holds one static table indexed by the Field's numeric
 * value. field_value, part_value and finding_parts all resolve their paths through json_at and
 * return what it finds.
 */
#include "record/fields.hpp"

#include "record/record.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// Where each value stands, in the order of Field.
const JsonPath& path_of(Field field) {
    // Entries must keep the exact order of the Field enumerators. The static_assert checks only
    // their count, so the order is kept by hand.
    static const JsonPath kPaths[] = {
        {"status"},
        {"result", "team"},
        {"result", "elapsed_seconds"},
        {"result", "rate"},
        {"result", "sustained_remainder_tests_per_second"},
        {"result", "split_efficiency"},
        {"per_core", "wall_clock_sustained_rate"},
        {"per_core", "sustained_rate_per_cpu_second"},
        {"per_core", "undisturbed_rate"},
        {"per_core", "undisturbed_cycles_per_remainder_test"},
        {"per_core", "undisturbed_cycles_low"},
        {"per_core", "undisturbed_cycles_high"},
        {"per_core", "steal_share"},
        {"per_core", "cores"},
        {"per_core", "threads_per_core"},
        {"per_core", "smt_factor"},
        {"time_account", "span_seconds"},
        {"host", "cpu_limits", "quota", "text"},
        {"timeline", "per_core_rate", "median"},
        {"timeline", "per_core_rate", "relative_spread"},
        {"timeline", "per_core_rate", "p10"},
        {"timeline", "per_core_rate", "p90"},
        {"timeline", "per_core_rate", "trend"},
        {"timeline", "per_core_rate", "samples"},
        {"clock", "estimate_hz"},
        {"clock", "before", "hz"},
        {"clock", "after", "hz"},
        {"host", "kernel_mhz"},
        {"build", "known"},
        {"build", "why_unknown"},
        {"build", "version"},
        {"build", "compiler_version_text"},
        {"build", "build_type"},
        {"build", "compile_flags"},
        {"build", "link_flags"},
        {"build", "openmp_library"},
        {"build", "openmp_library_version"},
        {"build", "commit"},
        {"build", "tree_dirty"},
        {"build", "binary_sha256"},
        {"host", "cpu_model"},
        {"host", "logical_cpus"},
        {"host", "cores"},
        {"host", "threads_per_core"},
        {"host", "kernel_release"},
        {"host", "governor"},
        {"host", "boost"},
        {"host", "hypervisor"},
        {"host", "memory_bytes"},
        {"host", "cpu_affinity"},
        {"host", "omp_environment"},
        {"host", "load_avg_1min_start"},
        {"host", "load_avg_1min_end"},
        {"host", "hostname"},
        {"made_by"},
        {"host", "start_utc"},
        {"host", "end_utc"},
        {"preflight"},
    };
    // The count must equal Field::kPreflight + 1, the value of the last enumerator plus one.
    static_assert(sizeof kPaths / sizeof kPaths[0] == static_cast<size_t>(Field::kPreflight) + 1,
                  "a path for every field");
    // The enumerator's numeric value is the index into the table.
    return kPaths[static_cast<size_t>(field)];
}

}  // namespace

const nlohmann::json* field_value(const LoadedRecord& record, Field field) {
    // The path is looked up against record.document, the record's parsed JSON.
    return json_at(record.document, path_of(field));
}

const nlohmann::json* part_value(const LoadedRecord& record, const TimePart& part) {
    // Time parts live under time_account.team, keyed by the name part_field gives for the part.
    return json_at(record.document, {"time_account", "team", part_field(part)});
}

std::pair<const nlohmann::json*, const nlohmann::json*> finding_parts(const nlohmann::json& finding) {
    // Reads the level and the text of one pre-flight finding as a pair, in that order.
    return {json_at(finding, {"level"}), json_at(finding, {"text"})};
}

}  // namespace factorize
