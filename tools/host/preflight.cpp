/*
 * Turns the host's state into findings given before a run. preflight_facts gathers facts from a
 * probed Host, this process's affinity and a half-second busy reading. preflight judges those
 * facts into warnings and notes, and preflight_text prints the findings one per line. default_team
 * works out the team the run's OpenMP region would get from the OMP_* variables, and preflight
 * compares that team with the CPUs, cores, quota and cpuset. preflight_facts does not fill in the
 * build facts, so build_checked stays false unless the caller sets it.
 */
#include "host/preflight.hpp"

#include <algorithm>

#include "host/probe.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

#include <sstream>

namespace factorize {
namespace {

// Reads the decimal count at the start of an OpenMP variable, after leading spaces, and stops at
// the first non-digit: "  16,8" gives 16. Once the value reaches 2^40 no more digits are taken,
// which keeps the arithmetic from overflowing. A value with no digits, or one that is zero, gives
// nothing.
std::optional<int64_t> leading_count(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    int64_t value = 0;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (int64_t{1} << 40))
        value = value * 10 + (text[i++] - '0');
    if (i == start || value <= 0) return std::nullopt;
    return value;
}

// Returns the -O level that the compiler takes from flags: the last one.
std::string optimization_level(const std::string& flags) {
    // Splits the flags on whitespace and keeps the last word that begins with -O, so "-O3 -g -O0"
    // gives "-O0". The result is empty when there is no such word.
    std::istringstream words(flags);
    std::string word, level;
    while (words >> word)
        if (word.rfind("-O", 0) == 0) level = word;
    return level;
}

}  // namespace

// When OMP_NUM_THREADS is set, it replaces the CPU count outright, and an unreadable one makes the
// team 0 (unknown) even when a limit is set. An unreadable OMP_THREAD_LIMIT is ignored. Example:
// OMP_NUM_THREADS="16,4", OMP_THREAD_LIMIT="8" and 12 allowed CPUs give 16, then min(16, 8) = 8.
int64_t default_team(const std::map<std::string, std::string>& omp_environment, uint64_t allowed_cpus) {
    int64_t team = static_cast<int64_t>(allowed_cpus);
    auto threads = omp_environment.find("OMP_NUM_THREADS");
    if (threads != omp_environment.end()) {
        std::optional<int64_t> first = leading_count(threads->second);
        if (!first) return 0;
        team = *first;
    }
    auto limit = omp_environment.find("OMP_THREAD_LIMIT");
    if (limit != omp_environment.end())
        if (std::optional<int64_t> cap = leading_count(limit->second)) team = std::min(team, *cap);
    return team;
}

PreflightFacts preflight_facts(const Host& host) {
    const std::vector<int> affinity = cpu_affinity();
    PreflightFacts facts;
    // busy_share sleeps for its default half second, so this call takes that long.
    facts.busy_share = busy_share(affinity);
    facts.governor = host.governor;
    facts.allowed_cpus = affinity.size();
    // Without a loaded topology, allowed_cores stays empty and allowed_kinds stays 0, and the
    // checks that rely on them stay silent.
    if (host.topology.loaded) {
        facts.allowed_cores = host.topology.allowed_cores.size();
        facts.allowed_kinds = host.topology.allowed_kinds();
    }
    facts.team = default_team(host.omp_environment, affinity.size());
    facts.hypervisor = host.hypervisor;
    facts.limits = host.limits;
    return facts;
}

std::vector<Finding> preflight(const PreflightFacts& f) {
    std::vector<Finding> out;
    if (f.busy_share && *f.busy_share >= kIdleBusyShare)
        out.push_back({true, "the CPUs were " + percent(*f.busy_share, 0) +
                                 " busy just now: other work is running and will share the cores"});
    if (f.governor && *f.governor != "performance")
        out.push_back({true, "the frequency governor is \"" + *f.governor +
                                 "\", not \"performance\": the clock may vary during the run"});
    // At most one of the two oversubscription findings is given. More members than CPUs is a
    // warning; only when the members fit the CPUs is a team larger than the cores given as a note.
    // A team of 0 (unknown) skips both.
    if (f.team > 0 && f.allowed_cpus > 0 && static_cast<uint64_t>(f.team) > f.allowed_cpus)
        out.push_back({true, "a team of " + std::to_string(f.team) + " on " + std::to_string(f.allowed_cpus) +
                                 " CPUs it may use: members will take turns on the CPUs"});
    else if (f.team > 0 && f.allowed_cores && static_cast<uint64_t>(f.team) > *f.allowed_cores)
        out.push_back({false, "a team of " + std::to_string(f.team) + " on " + std::to_string(*f.allowed_cores) +
                                  " cores: members will share a core's divider (hardware threads); the per-core "
                                  "figures count each core once"});
    if (f.limits) {
        const CpuQuota& quota = f.limits->quota;
        // The 1e-9 margin keeps a quota equal to the team, read back as a double, from being
        // flagged. The suggested OMP_NUM_THREADS is the quota truncated, with a minimum of 1: a
        // quota of 2.5 CPUs suggests 2.
        if (quota.measured && quota.cpus && f.team > 0 && *quota.cpus < static_cast<double>(f.team) - 1e-9)
            out.push_back({true, quota_text(quota) + " for a team of " + std::to_string(f.team) +
                                     ": the kernel will throttle the team; the OpenMP runtime sizes its team from the "
                                     "CPUs it sees, not from the quota (OMP_NUM_THREADS=" +
                                     std::to_string(std::max<int64_t>(1, static_cast<int64_t>(*quota.cpus))) +
                                     " fits it)"});
        else if (!quota.measured)
            out.push_back({false, "the CPU quota could not be read (no cgroup cpu files): a quota would go unseen"});
        const CpuSet& cpuset = f.limits->cpuset;
        if (cpuset.measured && f.team > 0 && cpuset.count < static_cast<uint64_t>(f.team))
            out.push_back({true, "the control group's cpuset is " + plural(cpuset.count, "CPU", "CPUs") + " (" +
                                     cpuset.cpus + ") for a team of " + std::to_string(f.team) +
                                     ": members will take turns on them"});
        if (f.limits->in_container)
            out.push_back({false, "in a container (" + f.limits->container_why +
                                      "): /proc/stat describes the whole host, so the busy share and the steal count "
                                      "other containers too"});
    }
    if (f.allowed_kinds > 1)
        out.push_back({true, "the CPUs it may use are of " + std::to_string(f.allowed_kinds) +
                                 " kinds of core: members on the slower kind finish later, and the per-core figures "
                                 "mix the kinds"});
    if (f.build_checked) {
        if (!f.build) {
            out.push_back({true, "the binary's build is unknown: whether it is optimized and GCC's cannot be checked"});
        } else {
            // value_or("") turns a missing value into the empty string, so the checks below always
            // get text to compare.
            auto text_of = [&](const char* key) { return string_at(*f.build, {key}).value_or(""); };
            const std::string level = optimization_level(text_of("compile_flags"));
            // -Os and -O1 count as not optimized for speed, and so does a build with no -O flag.
            if (level != "-O2" && level != "-O3" && level != "-Ofast")
                out.push_back({true, "the benchmark is not optimized for speed (" +
                                         (level.empty() ? std::string("no -O flag") : level) + ", build type \"" +
                                         text_of("build_type") + "\")"});
            // An empty or missing compiler_id also differs from "GNU" and is flagged.
            if (text_of("compiler_id") != "GNU")
                out.push_back({true, "the benchmark was built by " + text_of("compiler_id") +
                                         ", not GCC: it may divide in 32 bits where GCC divides in 64"});
        }
    }
    if (f.hypervisor)
        out.push_back({false, "a hypervisor is present: the CPUs are virtual and may be shared with other guests"});
    // Moves every warning ahead of every note and keeps the order in which they were found within
    // each group.
    std::stable_partition(out.begin(), out.end(), [](const Finding& finding) { return finding.warning; });
    return out;
}

std::string preflight_text(const std::vector<Finding>& findings) {
    std::string s;
    for (const Finding& f : findings) s += std::string("pre-flight: ") + (f.warning ? "warning: " : "note: ") + f.text + "\n";
    return s;
}


}  // namespace factorize
