/*
 * Builds short labels that tell loaded records apart in a picture that shows several of them. Each
 * describer in the anonymous namespace reads one aspect of a record's JSON document and returns a
 * brief string, or nothing when the record lacks that aspect. distinction_labels keeps only the
 * aspects whose values differ between the records. It then adds each record's compile flags that
 * not all records share, and joins a record's parts one per line. build_brief_of reuses the
 * compiler and runtime describers to give a single record's one-line build summary.
 */
#include "record/labels.hpp"

#include <filesystem>
#include <set>
#include <sstream>

#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

using nlohmann::json;

// The compiler, briefly: "GCC 12.2", "Clang 14.0".
std::optional<std::string> compiler_of(const json& r) {
    // Without a compiler id there is no description at all, even when a version is present.
    const std::optional<std::string> id = cleaned_string_at(r, {"build", "compiler_id"});
    if (!id) return std::nullopt;
    // Only these three ids get display names; any other id is shown as given.
    std::string name = *id == "GNU" ? "GCC" : *id == "AppleClang" ? "Apple Clang" : *id == "IntelLLVM" ? "Intel oneAPI" : *id;
    if (const std::optional<std::string> version = cleaned_string_at(r, {"build", "compiler_version"});
        version && !version->empty()) {
        // Keeps at most major.minor. second is the position of the second dot, or npos when there
        // are fewer than two dots, so substr keeps everything: "12.2.0" gives first 2, second 4,
        // and so "12.2"; "14" gives npos and stays "14".
        const size_t first = version->find('.'), second = first == std::string::npos ? first : version->find('.', first + 1);
        name += " " + version->substr(0, second);
    }
    return name;
}

// The OpenMP runtime, briefly: "libgomp", "libomp".
std::optional<std::string> openmp_of(const json& r) {
    const std::optional<std::string> library = cleaned_string_at(r, {"build", "openmp_library"});
    if (!library || library->empty()) return std::nullopt;
    // Only the file name counts, and it is cut at the first ".so", then at the first ".a":
    // "/usr/lib/libgomp.so.1" becomes "libgomp.so.1", then "libgomp".
    std::string base = std::filesystem::path(*library).filename().string();
    for (const char* suffix : {".so", ".a"})
        if (const size_t at = base.find(suffix); at != std::string::npos) base = base.substr(0, at);
    return base;
}

// A team that is missing or not an integer counts as absent; 8 gives "team 8".
std::optional<std::string> team_of(const json& r) {
    const json* team = json_at(r, {"result", "team"});
    if (!team || !team->is_number_integer()) return std::nullopt;
    return "team " + std::to_string(team->get<long long>());
}

// Gives space-separated NAME=value pairs; values that are not strings are written as their JSON
// text, so {"OMP_NUM_THREADS":"8"} gives "OMP_NUM_THREADS=8".
std::optional<std::string> omp_of(const json& r) {
    const json* env = json_at(r, {"host", "omp_environment"});
    if (!env || !env->is_object()) return std::nullopt;
    std::string text;
    for (auto it = env->begin(); it != env->end(); ++it)  // keys in sorted order
        text += (text.empty() ? "" : " ") + clean(it.key()) + "=" +
                (it.value().is_string() ? clean(it.value().get<std::string>()) : clean(it.value().dump()));
    return text;
}

// An empty affinity list counts as absent; [0,1,2] gives "CPUs 0,1,2".
std::optional<std::string> cpus_of(const json& r) {
    const json* cpus = json_at(r, {"host", "cpu_affinity"});
    if (!cpus || !cpus->is_array() || cpus->empty()) return std::nullopt;
    std::string text = "CPUs ";
    for (size_t i = 0; i < cpus->size(); ++i) text += (i ? "," : "") + clean((*cpus)[i].dump());
    return text;
}

// Splits on whitespace. An empty flag string gives an empty list, which is not the same as a
// record with no flags (nullopt).
std::optional<std::vector<std::string>> flags_of(const json& r) {
    const std::optional<std::string> flags = cleaned_string_at(r, {"build", "compile_flags"});
    if (!flags) return std::nullopt;
    std::vector<std::string> words;
    std::istringstream in(*flags);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::vector<std::string> distinction_labels(const std::vector<LoadedRecord>& records) {
    using Describe = std::optional<std::string> (*)(const json&);
    // The order of this table is the order of the parts within each label.
    const Describe distinctions[] = {
        [](const json& r) { return cleaned_string_at(r, {"host", "cpu_model"}); },
        [](const json& r) { return cleaned_string_at(r, {"host", "hostname"}); },
        compiler_of,
        openmp_of,
        team_of,
        omp_of,
        cpus_of,
    };
    std::vector<std::vector<std::string>> parts(records.size());
    for (Describe describe : distinctions) {
        std::vector<std::optional<std::string>> values;
        for (const LoadedRecord& r : records) values.push_back(describe(r.document));
        // An aspect is kept only where at least two distinct values occur. A missing value counts
        // as a value of its own, so one record without a host name beside one with a host name
        // keeps the aspect, shown as "?".
        if (std::set<std::optional<std::string>>(values.begin(), values.end()).size() < 2) continue;
        for (size_t i = 0; i < records.size(); ++i) parts[i].push_back(values[i] ? *values[i] : "?");
    }
    // Flags are compared only when every record has them and their word lists differ. The words
    // are rejoined with single spaces, so differences in spacing alone do not count.
    std::vector<std::optional<std::vector<std::string>>> flags;
    std::set<std::string> distinct_flags;
    bool every_record = true;
    for (const LoadedRecord& r : records) {
        flags.push_back(flags_of(r.document));
        if (!flags.back()) every_record = false;
        else {
            std::string joined;
            for (const std::string& word : *flags.back()) joined += word + " ";
            distinct_flags.insert(joined);
        }
    }
    if (every_record && distinct_flags.size() > 1) {
        // Narrows the first record's words to those that every record has.
        std::set<std::string> common(flags.front()->begin(), flags.front()->end());
        for (const auto& f : flags) {
            std::set<std::string> both;
            for (const std::string& word : *f)
                if (common.count(word)) both.insert(word);
            common.swap(both);
        }
        // Each record keeps its own words outside that common set, in its own order: "-O2
        // -march=native" against "-O2" gives "-march=native" and "(no other flags)".
        for (size_t i = 0; i < records.size(); ++i) {
            std::string own;
            for (const std::string& word : *flags[i])
                if (!common.count(word)) own += (own.empty() ? "" : " ") + word;
            parts[i].push_back(own.empty() ? "(no other flags)" : clean(own));
        }
    }
    std::vector<std::string> labels;
    for (size_t i = 0; i < records.size(); ++i) {
        std::string label;
        for (const std::string& part : parts[i]) label += (label.empty() ? "" : ",\n") + part;
        // Where nothing differs, including a single record, the label is the file name without its
        // directory or extension: "runs/a.json" gives "a".
        if (label.empty()) label = clean(std::filesystem::path(records[i].file).stem().string());
        labels.push_back(label);
    }
    return labels;
}

// Without a known compiler the result is "build not known", even when the runtime is known;
// otherwise it reads like "GCC 12.2, libgomp".
std::string build_brief_of(const json& record) {
    const std::optional<std::string> compiler = compiler_of(record), openmp = openmp_of(record);
    if (!compiler) return "build not known";
    return *compiler + (openmp ? ", " + *openmp : std::string());
}

}  // namespace factorize
