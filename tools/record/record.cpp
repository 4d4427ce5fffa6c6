/*
 * Turns a verified run into the JSON record kept beside its log, and writes that record.
 * make_record always gives the status, the log and the result. For a guided run it adds the
 * command, build, host, clock, pre-flight findings, per-core figures, time account and timeline.
 * run_figures derives the per-core figures: the wall-clock and CPU-time divider rates, the rate
 * per CPU second net of steal, the undisturbed rate and the judged clock. A caller may pass
 * figures it has already worked out. Absent values are mostly written as JSON null instead of
 * being left out. record_text and write_record lay the record out and write it.
 */
#include "record/record.hpp"

#include <string.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>

#include "run/files.hpp"
#include "text/console.hpp"
#include "text/format.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// The fields a build description may give; anything else is left out.
const char* const kStringFields[] = {"version", "target", "compiler", "compiler_id", "compiler_version", "compiler_version_text",
                                     "build_type", "compile_flags", "link_flags", "openmp_library",
                                     "openmp_library_version", "commit", "built_at"};

nlohmann::json messages_json(const Messages& messages) {
    nlohmann::json list = nlohmann::json::array();
    // Only the kept messages are listed; result_json writes the total beside the list, so the list
    // can be shorter than the count.
    for (const Message& m : messages.kept) list.push_back({{"line", m.line}, {"text", m.text}});
    return list;
}

nlohmann::json estimate_json(const std::optional<ClockEstimate>& e) {
    // An estimate that was not taken becomes null.
    if (!e) return nullptr;
    return {{"hz", e->hz},         {"median_low_hz", e->median_low_hz}, {"median_high_hz", e->median_high_hz},
            {"low_hz", e->low_hz}, {"high_hz", e->high_hz},             {"tries", e->tries},
            {"cpus", e->cpus}};
}

nlohmann::json result_json(const VerifyResult& r, const Range& range) {
    nlohmann::json j;
    j["valid"] = r.valid();
    j["complete"] = r.complete;
    // The range comes from the caller, not from the verified output.
    j["first_number"] = range.first;
    j["last_number"] = range.last;
    j["lines"] = r.lines;
    j["numbers_done"] = r.numbers_done;
    j["team"] = r.team;
    // When no elapsed time was printed it is written as null.
    j["elapsed_seconds"] = r.has_elapsed ? nlohmann::json(r.elapsed) : nlohmann::json(nullptr);
    // A rate printed after an elapsed time of 0.00 measures nothing.
    j["rate"] = r.has_rate && r.timed() ? nlohmann::json(r.rate) : nlohmann::json(nullptr);
    j["total_remainder_tests"] = r.total_tests;
    j["slowest_member"] = r.slowest_member;
    j["slowest_member_remainder_tests"] = r.slowest_tests;
    j["split_efficiency"] = r.split_efficiency();
    j["sustained_remainder_tests_per_second"] = number_or_null(r.sustained_rate());
    j["problem_count"] = r.problems.total;
    j["problems"] = messages_json(r.problems);
    j["warning_count"] = r.warnings.total;
    j["warnings"] = messages_json(r.warnings);
    return j;
}

nlohmann::json topology_json(const Topology& t) {
    // An unknown topology gives only known false and its reason.
    if (!t.loaded) return {{"known", false}, {"why_unknown", t.why}};
    nlohmann::json kinds = nlohmann::json::array();
    for (const CpuKind& kind : t.kinds)
        kinds.push_back({{"efficiency", kind.efficiency},
                         {"core_type", kind.core_type.empty() ? nlohmann::json(nullptr) : nlohmann::json(kind.core_type)},
                         {"cpus", kind.pus}});
    return {{"known", true},
            {"source", t.source},
            {"packages", t.packages},
            {"numa_nodes", t.numa_nodes},
            {"cores", t.cores},
            {"logical_cpus", t.pus},
            {"threads_per_core", t.threads_per_core},
            {"cpu_kinds", kinds},
            {"allowed", {{"cores", t.allowed_cores.size()},
                         {"logical_cpus", t.allowed_pus()},
                         {"threads_per_core", t.allowed_threads_per_core()},
                         {"cpu_kinds", t.allowed_kinds()},
                         {"cpus_by_core", t.allowed_cores}}}};
}

nlohmann::json slurm_json(const SlurmContext& slurm) {
    auto text = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json j = {{"job_id", slurm.job_id},
                        {"array_job_id", text(slurm.array_job_id)},
                        {"array_task_id", text(slurm.array_task_id)},
                        {"partition", text(slurm.partition)},
                        {"cluster", text(slurm.cluster)},
                        {"cpus_on_node", text(slurm.cpus_on_node)},
                        {"job_cpus_per_node", text(slurm.job_cpus_per_node)},
                        {"job_nodes", text(slurm.job_nodes)}};
    // The node name and pseudonym keys appear only when known, unlike the other keys, which become
    // null.
    if (slurm.node_name) j["node_name"] = *slurm.node_name;
    if (slurm.node_pseudonym) j["node_pseudonym"] = *slurm.node_pseudonym;
    j["slurm_version"] = text(slurm.slurm_version);
    j["features"] = slurm.features;
    return j;
}

nlohmann::json limits_json(const CpuLimits& limits) {
    const CpuQuota& q = limits.quota;
    // The quota's text is always written; its details only when it was measured, and likewise for
    // the cpuset.
    nlohmann::json quota = {{"measured", q.measured}, {"text", quota_text(q)}};
    if (q.measured) {
        quota["cgroup_version"] = q.version;
        quota["group"] = q.group;
        quota["cpus"] = number_or_null(q.cpus);
        quota["quota_us"] = q.quota_us ? nlohmann::json(*q.quota_us) : nlohmann::json(nullptr);
        quota["period_us"] = q.period_us ? nlohmann::json(*q.period_us) : nlohmann::json(nullptr);
    }
    nlohmann::json cpuset = {{"measured", limits.cpuset.measured}};
    if (limits.cpuset.measured) {
        cpuset["cpus"] = limits.cpuset.cpus;
        cpuset["count"] = limits.cpuset.count;
    }
    return {{"quota", quota},
            {"cpuset", cpuset},
            {"in_container", limits.in_container},
            {"container_why", limits.container_why.empty() ? nlohmann::json(nullptr) : nlohmann::json(limits.container_why)}};
}


nlohmann::json build_json(const BuildMatch& match) {
    nlohmann::json j;
    j["binary_path"] = match.binary;
    j["binary_sha256"] = match.sha256 ? nlohmann::json(*match.sha256) : nlohmann::json(nullptr);
    j["known"] = match.info.has_value();
    // For an unknown build the record keeps the binary's path, its hash and the reason.
    if (!match.info) {
        j["why_unknown"] = match.why_unknown;
        return j;
    }
    j["description"] = match.description;
    const nlohmann::json& info = *match.info;
    // Each listed field is always present, and null where the description lacks it.
    for (const char* field : kStringFields) {
        const std::optional<std::string> value = string_at(info, {field});
        j[field] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    }
    const std::optional<bool> dirty = bool_at(info, {"tree_dirty"});
    j["tree_dirty"] = dirty ? nlohmann::json(*dirty) : nlohmann::json(nullptr);
    return j;
}

nlohmann::json timeline_json(const Timeline& timeline, const Sharing& sharing, const std::string& how_known) {
    nlohmann::json j;
    j["banner_ms"] = number_or_null(timeline.banner_ms());
    nlohmann::json numbers = nlohmann::json::array(), arrived = nlohmann::json::array(),
                   members = nlohmann::json::array(), tests = nlohmann::json::array();
    // Parallel arrays, with one index per timeline entry.
    for (const TimelineEntry& e : timeline.entries()) {
        numbers.push_back(e.number);
        // Rounded to 0.1 ms: 1234.56 becomes 1234.6.
        arrived.push_back(std::round(e.ms * 10) / 10);
        members.push_back(e.member);
        tests.push_back(e.tests);
    }
    j["number"] = numbers;
    j["arrived_ms"] = arrived;
    j["member"] = members;
    j["remainder_tests"] = tests;
    nlohmann::json finish = nlohmann::json::array();
    // A negative finish time is written as null.
    for (double ms : timeline.member_finish_ms()) finish.push_back(ms < 0 ? nlohmann::json(nullptr) : nlohmann::json(ms));
    j["member_finish_ms"] = finish;

    const std::vector<RateSample> samples = timeline.rate_samples(&sharing);
    nlohmann::json rate;
    rate["min_sample_ms"] = kMinSampleMs;
    rate["how_known"] = how_known;
    nlohmann::json sample_ms = nlohmann::json::array(), sample_member = nlohmann::json::array(),
                   sample_number = nlohmann::json::array(), sample_rate = nlohmann::json::array(),
                   sample_member_rate = nlohmann::json::array(), sample_share = nlohmann::json::array();
    for (const RateSample& s : samples) {
        // Sample times are rounded to 0.1 ms, rates to whole numbers, and shares to four decimals:
        // 0.123456 becomes 0.1235.
        sample_ms.push_back(std::round(s.ms * 10) / 10);
        sample_member.push_back(s.member);
        sample_number.push_back(s.number);
        sample_rate.push_back(std::round(s.rate));
        sample_member_rate.push_back(std::round(s.member_rate));
        sample_share.push_back(std::round(s.share * 1e4) / 1e4);
    }
    rate["sample_member_rate"] = sample_member_rate;
    rate["sample_share"] = sample_share;
    rate["sample_ms"] = sample_ms;
    rate["sample_member"] = sample_member;
    rate["sample_number"] = sample_number;
    rate["sample_rate"] = sample_rate;
    // When rate_stats gives nothing, every statistic is null but the sample count is still
    // written.
    std::optional<RateStats> stats = rate_stats(samples);
    rate["samples"] = samples.size();
    rate["median"] = stats ? nlohmann::json(stats->median) : nlohmann::json(nullptr);
    rate["p10"] = stats ? nlohmann::json(stats->p10) : nlohmann::json(nullptr);
    rate["p25"] = stats ? nlohmann::json(stats->p25) : nlohmann::json(nullptr);
    rate["p75"] = stats ? nlohmann::json(stats->p75) : nlohmann::json(nullptr);
    rate["p90"] = stats ? nlohmann::json(stats->p90) : nlohmann::json(nullptr);
    rate["relative_spread"] = stats ? nlohmann::json(stats->relative_spread) : nlohmann::json(nullptr);
    rate["first_quarter_median"] = number_or_null(stats ? stats->first_quarter_median : std::nullopt);
    rate["last_quarter_median"] = number_or_null(stats ? stats->last_quarter_median : std::nullopt);
    rate["trend"] = number_or_null(stats ? stats->trend : std::nullopt);
    j["per_core_rate"] = rate;
    // When each member should have finished, by the model at the run's
    // median per-core rate, from the banner: the pictures' prediction.
    nlohmann::json predicted = nlohmann::json::array();
    // Needs a positive median and a known banner time. Each prediction is the banner time plus the
    // model's seconds: 250 ms and 12.5 s give 12750.
    if (stats && stats->median > 0 && timeline.banner_ms())
        for (double seconds : predicted_finishes(sharing.block_tests, sharing.dividers, stats->median))
            predicted.push_back(std::round(*timeline.banner_ms() + seconds * 1000));
    j["member_predicted_finish_ms"] = predicted;
    return j;
}

nlohmann::json command_json(const GuidedRun& run) {
    nlohmann::json command = {{"argv", run.argv}};
    // Exit details only for a started process. A normal exit sets exit_status, a signal sets
    // signal, and the other stays null.
    if (run.started) {
        const int status = run.wait_status;
        command["exit_status"] = WIFEXITED(status) ? nlohmann::json(WEXITSTATUS(status)) : nullptr;
        command["signal"] = WIFSIGNALED(status) ? nlohmann::json(WTERMSIG(status)) : nullptr;
        command["openmp_library_loaded"] = run.openmp_loaded ? nlohmann::json(*run.openmp_loaded) : nullptr;
    }
    return command;
}

}  // namespace

std::optional<double> per_core_sustained_rate(const VerifyResult& result, const Dividers& dividers) {
    // Needs a timed run and member test counts. The model's seconds at one test per core-second,
    // over the elapsed time, give the rate: 6e9 over 400 s gives 1.5e7.
    if (!result.timed() || result.member_tests.empty()) return std::nullopt;
    // At one remainder test a second per core the model's run lasts this
    // many seconds: the core-tests the slowest member's finish took.
    return predicted_elapsed(result.member_tests, dividers, 1.0) / result.elapsed;
}

bool divider_from_cpu_time(const VerifyResult& result, const TimeAccount* account) {
    // True only when there is an account, it was measured, it has a divider rate, and the run was
    // timed.
    return account && account->measured && account->divider_rate && result.timed();
}

std::optional<double> divider_rate(const VerifyResult& result, const Dividers& dividers, const TimeAccount* account) {
    // The CPU-time rate is preferred; otherwise the wall-clock figure is used.
    if (divider_from_cpu_time(result, account)) return account->divider_rate;
    return per_core_sustained_rate(result, dividers);
}

std::string record_status(const VerifyResult& result, bool interrupted, bool benchmark_failed) {
    // Interruption outranks incompleteness, which outranks validity; a complete run is valid only
    // if it verified and the benchmark did not fail.
    if (interrupted) return "interrupted";
    if (!result.complete) return "incomplete";
    return result.valid() && !benchmark_failed ? "valid" : "invalid";
}

RunFigures run_figures(const VerifyResult& result, const GuidedRun& run) {
    RunFigures f;
    // The wall-clock rate is always computed; it also feeds the rate per CPU second. At 1.2e7 with
    // a steal share of 0.2 that gives 1.2e7 / 0.8 = 1.5e7. A share of 1 or more is skipped, which
    // keeps the divisor positive.
    f.wall_clock = per_core_sustained_rate(result, run.sharing.dividers);
    f.from_cpu_time = divider_from_cpu_time(result, run.account);
    // The clock is judged below against this rate.
    f.divider = divider_rate(result, run.sharing.dividers, run.account);
    // Per second of CPU the team got: the hypervisor's share was not its.
    if (f.wall_clock && run.steal.whole_run && *run.steal.whole_run < 1)
        f.per_cpu_second = *f.wall_clock / (1 - *run.steal.whole_run);
    // The undisturbed divider: interference only slows a core, so the upper
    // edge of the per-number rates (their 90th percentile) is the divider's
    // own speed, and the clock over it its cycles.
    if (run.timeline)
        if (const std::optional<RateStats> stats = rate_stats(run.timeline->rate_samples(&run.sharing)))
            f.undisturbed = stats->p90;
    // The floor depends on the vendor and may be absent.
    f.floor = published_divider_floor(run.host.host.vendor);
    f.clock = judge_clock(run.clock, run.host.host.kernel_mhz, f.divider, f.floor);
    // Undisturbed cycles need both a clock estimate and an undisturbed rate.
    if (f.clock.hz && f.undisturbed)
        f.undisturbed_cycles = cycles_within(*f.clock.hz, f.clock.low_hz, f.clock.high_hz, f.undisturbed, f.floor);
    return f;
}

nlohmann::json make_record(const RunFacts& facts, const RunFigures* figures) {
    // facts.result is dereferenced, so it must be set.
    const VerifyResult& result = *facts.result;
    nlohmann::json j;
    j["schema_version"] = kRecordSchemaVersion;
    j["made_by"] = facts.made_by;
    j["status"] = record_status(result, facts.interrupted_by != 0, facts.benchmark_failed);
    j["log"] = facts.log;
    j["result"] = result_json(result, facts.range);
    // A record of a run that was not guided stops at its result.
    if (!facts.guided) return j;

    const GuidedRun& run = *facts.guided;
    j["interrupted_by"] = facts.interrupted_by ? nlohmann::json(strsignal(facts.interrupted_by)) : nullptr;
    j["command"] = command_json(run);
    // Input from standard input has no build match, so the build is recorded as unknown with its
    // reason.
    j["build"] = run.build ? build_json(*run.build)
                           : nlohmann::json{{"known", false},
                                            {"why_unknown", "read from standard input: the binary is not known to watch"}};
    j["host"] = host_json(run.host);
    // Figures passed in are used as they are; otherwise they are derived here from the result and
    // the run.
    const RunFigures f = figures ? *figures : run_figures(result, run);
    j["clock"] = clock_json(run.clock, f.clock);
    j["preflight"] = preflight_json(run.findings);
    // With the CPU-time source, how_known names the time account and still notes the wall clock's
    // assumption.
    j["per_core"] = {{"how_known", f.from_cpu_time ? "the members' remainder tests over the CPU time they got (the "
                                                     "time account); the wall clock's figure assumes " + run.how_known
                                                   : run.how_known},
                     {"source", f.from_cpu_time ? "cpu time" : "wall clock"},
                     {"cores", run.sharing.dividers.cores},
                     {"threads_per_core", run.sharing.dividers.threads_per_core},
                     {"smt_factor", run.sharing.dividers.smt_factor},
                     {"smt_factor_source", run.smt_source},
                     {"sustained_rate", number_or_null(f.divider)},
                     {"wall_clock_sustained_rate", number_or_null(f.wall_clock)},
                     {"sustained_rate_per_member", number_or_null(result.sustained_rate())},
                     {"steal_share", number_or_null(run.steal.whole_run)},
                     {"sustained_rate_per_cpu_second", number_or_null(f.per_cpu_second)}};
    // The time account needs both the account and its input. Otherwise the reason depends on
    // whether a process was started.
    j["time_account"] = run.account && run.account_input
                            ? time_account_json(*run.account, *run.account_input)
                            : nlohmann::json{{"measured", false},
                                             {"why_not", run.started ? "the benchmark's threads could not be read"
                                                                     : "read from standard input: no process to read"}};
    const std::string samples_how =
        run.timeline && run.timeline->has_cpu_times()
            ? "each number's share of a core is the CPU time its member got meanwhile (the thread's schedstat, read "
              "at each of its lines), each CPU second worth " + fixed(run.sharing.core_seconds_per_cpu_second, 3) +
                  " of a core; members whose threads are not known: " + run.how_known
            : run.how_known;
    // Without a timeline an empty object is used, so the steal and block-test keys below still
    // have somewhere to go.
    j["timeline"] = run.timeline ? timeline_json(*run.timeline, run.sharing, samples_how) : nlohmann::json::object();
    j["timeline"]["steal"] = {{"sample_ms", run.steal.sample_ms}, {"share", run.steal.share}};
    j["per_core"]["undisturbed_rate"] = number_or_null(f.undisturbed);
    // Stays null unless the undisturbed cycles are judged possible below.
    j["per_core"]["undisturbed_cycles_per_remainder_test"] = nullptr;
    // A figure whose interval lies below what the divider can do is a
    // fault of the measurement: flagged, never given as a result.
    nlohmann::json impossible = nlohmann::json::array();
    // Adds an impossible figure to the list; returns true only for a figure that is present and
    // possible.
    const auto judged = [&](const char* figure, const std::optional<Cycles>& cycles) {
        if (cycles && cycles->impossible)
            impossible.push_back({{"figure", figure}, {"cycles", cycles->value}, {"cycles_low", cycles->low},
                                  {"cycles_high", cycles->high}, {"why", cycles->why}});
        return cycles && !cycles->impossible;
    };
    // The sustained rate is judged only for the impossible list; its cycles are already in the
    // clock section.
    judged("per_core.sustained_rate", f.clock.cycles);
    if (judged("per_core.undisturbed_rate", f.undisturbed_cycles)) {
        j["per_core"]["undisturbed_cycles_per_remainder_test"] = f.undisturbed_cycles->value;
        j["per_core"]["undisturbed_cycles_low"] = f.undisturbed_cycles->low;
        j["per_core"]["undisturbed_cycles_high"] = f.undisturbed_cycles->high;
    }
    // null when the vendor has no published floor.
    j["per_core"]["divider_floor"] = f.floor ? nlohmann::json{{"cycles", f.floor->cycles}, {"source", f.floor->source}}
                                             : nlohmann::json(nullptr);
    j["per_core"]["impossible"] = impossible;
    // What the cost model gives each member of the banner's team, for the
    // progress each member should have made.
    j["timeline"]["member_block_tests"] = run.sharing.block_tests;
    return j;
}

std::string record_text(const nlohmann::json& record) {
    // Each top-level key goes on its own line with its whole value on that line. The key is passed
    // through dump so that it is quoted and escaped, and invalid UTF-8 in values is replaced.
    std::string text = "{";
    bool first = true;
    for (auto it = record.begin(); it != record.end(); ++it) {
        text += first ? "\n" : ",\n";
        first = false;
        text += nlohmann::json(it.key()).dump() + ": " +
                it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return text + "\n}\n";
}

std::string default_record_path(const std::string& log) {
    std::filesystem::path path(log);
    // "run.log" gives "run.json" and "run" gives "run.json"; a log named "run.json" gives
    // "run.json.json", so the record never takes the log's own name.
    if (path.has_extension() && path.extension() != ".json") return path.replace_extension(".json").string();
    return log + ".json";
}

nlohmann::json host_json(const RunHost& run) {
    const Host& h = run.host;
    nlohmann::json j;
    j["cpu_model"] = h.cpu_model;
    j["vendor"] = h.vendor.empty() ? nlohmann::json(nullptr) : nlohmann::json(h.vendor);
    j["logical_cpus"] = h.logical_cpus;
    j["cores"] = h.cores ? nlohmann::json(*h.cores) : nlohmann::json(nullptr);
    j["threads_per_core"] = h.threads_per_core ? nlohmann::json(*h.threads_per_core) : nlohmann::json(nullptr);
    j["kernel_release"] = h.kernel_release;
    j["governor"] = h.governor ? nlohmann::json(*h.governor) : nlohmann::json(nullptr);
    j["boost"] = h.boost ? nlohmann::json(*h.boost) : nlohmann::json(nullptr);
    j["hypervisor"] = h.hypervisor;
    j["memory_bytes"] = h.memory_bytes ? nlohmann::json(*h.memory_bytes) : nlohmann::json(nullptr);
    j["kernel_mhz"] = number_or_null(h.kernel_mhz);
    j["cpu_affinity"] = run.cpu_affinity;
    j["load_avg_1min_start"] = number_or_null(run.load_1min_start);
    j["load_avg_1min_end"] = number_or_null(run.load_1min_end);
    j["omp_environment"] = h.omp_environment;
    j["start_utc"] = run.start_utc;
    j["end_utc"] = run.end_utc;
    // The hostname key appears only when known.
    if (h.hostname) j["hostname"] = *h.hostname;
    j["topology"] = topology_json(h.topology);
    j["slurm"] = h.slurm ? slurm_json(*h.slurm) : nlohmann::json(nullptr);
    j["cpu_limits"] = limits_json(h.limits);
    return j;
}

nlohmann::json clock_json(const ClockMoments& moments, std::optional<double> kernel_mhz, std::optional<double> rate,
                          const std::optional<DividerFloor>& floor) {
    // Judges the clock from these inputs, then writes it as the other overload does.
    return clock_json(moments, judge_clock(moments, kernel_mhz, rate, floor));
}

nlohmann::json clock_json(const ClockMoments& moments, const ClockVerdict& v) {
    nlohmann::json j;
    j["method"] = "dependent register-to-register additions, two lengths subtracted, each timed by the thread's CPU "
                  "clock, median of tries per estimate; timed before the run, along it (a try on each CPU every " +
                  fixed(kClockAlongSeconds, 0) + " s) and after it";
    j["before"] = estimate_json(moments.before);
    j["along"] = estimate_json(moments.along);
    j["after"] = estimate_json(moments.after);
    j["estimate_hz"] = number_or_null(v.hz);
    // Every moment's median interval within it: a clock that moved widens it.
    j["estimate_low_hz"] = v.hz ? nlohmann::json(v.low_hz) : nlohmann::json(nullptr);
    j["estimate_high_hz"] = v.hz ? nlohmann::json(v.high_hz) : nlohmann::json(nullptr);
    j["kernel_mhz"] = number_or_null(v.kernel_mhz);
    j["cycles_per_remainder_test"] = number_or_null(v.cycles_per_test());
    j["cycles_low"] = v.cycles_per_test() ? nlohmann::json(v.cycles->low) : nlohmann::json(nullptr);
    j["cycles_high"] = v.cycles_per_test() ? nlohmann::json(v.cycles->high) : nlohmann::json(nullptr);
    // false when there are no cycles.
    j["cycles_straddle_the_divider"] = v.cycles && v.cycles->straddles;
    // The impossible keys appear only for an impossible figure.
    if (v.cycles && v.cycles->impossible) {
        j["impossible_cycles"] = v.cycles->value;
        j["impossible_why"] = v.cycles->why;
    }
    j["flags"] = v.flags;
    return j;
}

nlohmann::json preflight_json(const std::vector<Finding>& findings) {
    nlohmann::json list = nlohmann::json::array();
    // A finding is a warning or else a note.
    for (const Finding& f : findings) list.push_back({{"level", f.warning ? "warning" : "note"}, {"text", f.text}});
    return list;
}

nlohmann::json context_json(const Host& host) {
    return {{"cpu_model", host.cpu_model},
            {"logical_cpus", host.logical_cpus},
            {"omp_environment", host.omp_environment},
            {"date", utc_now()}};
}

bool write_record(const std::string& record_path, const nlohmann::json& record, bool replace) {
    const std::string text = record_text(record);
    const std::string error = write_whole_file(record_path, text, replace);
    if (!error.empty()) {
        // A failed write is saved elsewhere without replacing anything, and the message says
        // where. The result is still false, even when the copy was saved.
        const std::string saved = save_elsewhere(record_path, text, false);
        console().say("cannot write the record " + record_path + ": " + error +
                      (saved.empty() ? "; it could be saved nowhere" : "; it is in " + saved));
        return false;
    }
    console().say("record: " + record_path);
    return true;
}

}  // namespace factorize
