/*
 * Reads what the machine is and what state it is in, from the kernel's files, the environment and
 * a few system calls. probe_host gathers a Host in one pass over several sources. These are
 * /proc/cpuinfo (model, vendor, clock, hypervisor flag), the control group's limits, the topology,
 * uname, the cpufreq files, /proc/meminfo, the OMP_* variables and the Slurm context. cpu_times
 * reads the per-CPU counters in /proc/stat, and busy_share and steal_share turn two such readings
 * into shares of the time between them. slurm_context reads Slurm's variables and, where the host
 * name is not to be kept, replaces the node's name with a keyed pseudonym.
 */
#include "host/probe.hpp"

#include "host/sha256.hpp"
#include "host/slurm.hpp"
#include "run/process.hpp"
#include "run/kernel_files.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace factorize {
namespace {



// Returns the text after the first colon with leading spaces and tabs removed: "model name\t: X"
// gives "X". A line with no colon, or with nothing after it, gives "".
std::string value_after_colon(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
}

}  // namespace

uint64_t logical_cpus() {
    // sysconf returns -1 on failure; both that and 0 fall back to 1, so the result is never 0.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 1;
}

std::vector<int> cpu_affinity(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // On failure the list is empty rather than partial. Every index up to CPU_SETSIZE is checked
    // in order, so the list comes out ascending.
    if (sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

std::optional<double> load_average_1min() {
    auto line = kernel_line("/proc/loadavg");
    if (!line) return std::nullopt;
    char* end = nullptr;
    // The first field of /proc/loadavg is the 1-minute average; a line that does not start with a
    // number gives nothing.
    double load = std::strtod(line->c_str(), &end);
    if (end == line->c_str()) return std::nullopt;
    return load;
}

namespace {

std::map<int, CpuTimes> read_cpu_times() {
    std::map<int, CpuTimes> times;
    std::ifstream stat(kernel_path("/proc/stat"));
    std::string line;
    while (std::getline(stat, line)) {
        // Only per-CPU lines such as "cpu3 ..." are taken. The fourth character must be a digit,
        // which skips the aggregate "cpu " line and lines such as "ctxt".
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        fields >> cpu;
        // user nice system idle iowait irq softirq steal (guest time is in user)
        uint64_t value = 0, column = 0;
        CpuTimes time;
        // Only the first eight columns are summed. Columns 3 (idle) and 4 (iowait) count towards
        // total but not busy, and column 7 is steal. A shorter line keeps what it has, and steal
        // stays 0 when there is no eighth column.
        while (column < 8 && fields >> value) {
            time.total += value;
            if (column != 3 && column != 4) time.busy += value;
            if (column == 7) time.steal = value;
            ++column;
        }
        times[cpu] = time;
    }
    return times;
}

}  // namespace

CpuTimes cpu_times(const std::vector<int>& cpus) {
    const std::map<int, CpuTimes> times = read_cpu_times();
    CpuTimes sum;
    for (int cpu : cpus) {
        auto it = times.find(cpu);
        // A CPU missing from /proc/stat adds nothing, so an unreadable file gives all zeros.
        if (it == times.end()) continue;
        sum.total += it->second.total;
        sum.busy += it->second.busy;
        sum.steal += it->second.steal;
    }
    return sum;
}

std::optional<double> steal_share(const CpuTimes& before, const CpuTimes& after) {
    // When the total did not grow between the readings, nothing is returned. Example: total up
    // 1000 and steal up 20 gives 0.02.
    if (after.total <= before.total) return std::nullopt;
    return static_cast<double>(after.steal - before.steal) / static_cast<double>(after.total - before.total);
}

std::optional<double> busy_share(const std::vector<int>& cpus, double seconds) {
    const CpuTimes before = cpu_times(cpus);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const CpuTimes after = cpu_times(cpus);
    // Both readings cover the same CPUs, taken seconds apart. For example, busy up 250 out of a
    // total up 1000 gives 0.25, which is the pre-flight's threshold.
    if (after.total <= before.total) return std::nullopt;
    return static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
}

std::string utc_now() {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return date;
}

std::optional<std::string> loaded_openmp_library(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // A maps line names its file from the first slash onwards; anonymous mappings have no
        // slash and are skipped. Only the start of the file name is matched, so versioned names
        // such as libgomp.so.1 count, and the first matching line in map order wins.
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        std::string name = std::filesystem::path(path).filename().string();
        for (const char* library : {"libgomp", "libomp", "libiomp"})
            if (name.rfind(library, 0) == 0) return path;
    }
    return std::nullopt;
}

std::optional<SlurmContext> slurm_context(bool with_hostname) {
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = getenv(name);
        // A variable set to the empty string counts as unset.
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    const std::optional<std::string> job = variable("SLURM_JOB_ID");
    if (!job) return std::nullopt;
    SlurmContext slurm;
    slurm.job_id = *job;
    slurm.array_job_id = variable("SLURM_ARRAY_JOB_ID");
    slurm.array_task_id = variable("SLURM_ARRAY_TASK_ID");
    slurm.partition = variable("SLURM_JOB_PARTITION");
    slurm.cluster = variable("SLURM_CLUSTER_NAME");
    slurm.cpus_on_node = variable("SLURM_CPUS_ON_NODE");
    slurm.job_cpus_per_node = variable("SLURM_JOB_CPUS_PER_NODE");
    slurm.job_nodes = variable("SLURM_JOB_NUM_NODES");
    const std::optional<std::string> node = variable("SLURMD_NODENAME");
    // The node's real name is kept only when asked for. Otherwise a pseudonym takes its place, but
    // only when both FACTORIZE_NODE_KEY and SLURMD_NODENAME are set; if either is missing, neither
    // the name nor a pseudonym appears.
    if (with_hostname) slurm.node_name = node;
    else if (const std::optional<std::string> key = variable("FACTORIZE_NODE_KEY"); key && node)
        slurm.node_pseudonym = node_pseudonym(*key, *node);
    // scontrol is run only when resolve_command returned a path containing a slash. Trailing
    // newlines and spaces are cut from its output, and empty output is dropped.
    if (const std::string scontrol = resolve_command("scontrol"); scontrol.find('/') != std::string::npos)
        if (std::optional<std::string> version = program_output({scontrol, "--version"}, 200)) {
            while (!version->empty() && (version->back() == '\n' || version->back() == ' ')) version->pop_back();
            if (!version->empty()) slurm.slurm_version = *version;
        }
    // What sites tell hardware generations apart by: a group for fleet.
    if (node) slurm.features = slurm_node_features(*node);
    return slurm;
}

std::string node_pseudonym(const std::string& key, const std::string& node_name) {
    // The newline separates the key from the name in the hashed text, and the 12 hex digits keep
    // 48 bits of the digest.
    return "node-" + sha256_hex(key + "\n" + node_name).substr(0, 12);
}

Host probe_host(bool with_hostname) {
    Host host;
    host.cpu_model = "unknown";
    host.logical_cpus = logical_cpus();
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool model_found = false;
    double mhz_sum = 0;
    int mhz_count = 0;
    while (std::getline(cpuinfo, line)) {
        if (!model_found) {
            // The first line that starts with any of these keys sets the model, and later matches
            // are ignored.
            for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
                if (line.rfind(key, 0) != 0) continue;
                host.cpu_model = value_after_colon(line);
                model_found = true;
                break;
            }
        }
        if (host.vendor.empty() && line.rfind("vendor_id", 0) == 0) host.vendor = value_after_colon(line);
        if (line.rfind("cpu MHz", 0) == 0) {
            mhz_sum += std::strtod(value_after_colon(line).c_str(), nullptr);
            ++mhz_count;
        }
        // The flags are padded with spaces so that only the whole word "hypervisor" matches, not a
        // longer flag that contains it.
        if (line.rfind("flags", 0) == 0 && (" " + value_after_colon(line) + " ").find(" hypervisor ") != std::string::npos)
            host.hypervisor = true;
    }
    // kernel_mhz is the mean over every "cpu MHz" line, so readings of 3000 and 3400 give 3200. It
    // stays empty when no line had a reading or when all of them read 0.
    if (mhz_count > 0 && mhz_sum > 0) host.kernel_mhz = mhz_sum / mhz_count;
    // A readable /sys/hypervisor/type also marks a hypervisor as present, whatever the flags say.
    if (kernel_line("/sys/hypervisor/type")) host.hypervisor = true;

    host.limits = cpu_limits();
    host.topology = read_topology();
    if (host.topology.loaded) {
        host.cores = host.topology.cores;
        host.threads_per_core = host.topology.threads_per_core;
    }

    struct utsname names;
    if (uname(&names) == 0) host.kernel_release = names.release;
    host.governor = kernel_line("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor");
    // The generic boost file is used where it exists, with "1" meaning on. Otherwise
    // intel_pstate's no_turbo is read inverted, with "0" meaning boost is on. When neither file
    // exists, boost stays empty.
    if (auto boost = kernel_line("/sys/devices/system/cpu/cpufreq/boost"))
        host.boost = *boost == "1";
    else if (auto no_turbo = kernel_line("/sys/devices/system/cpu/intel_pstate/no_turbo"))
        host.boost = *no_turbo == "0";

    std::ifstream meminfo("/proc/meminfo");
    while (std::getline(meminfo, line))
        if (line.rfind("MemTotal:", 0) == 0) {
            // MemTotal is given in kB, so it is multiplied by 1024; strtoull stops at the " kB"
            // suffix.
            host.memory_bytes = std::strtoull(value_after_colon(line).c_str(), nullptr, 10) * 1024;
            break;
        }
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        // Only NAME=value entries whose name starts with OMP_ are kept, split at the first '='.
        if (entry.rfind("OMP_", 0) == 0 && eq != std::string::npos)
            host.omp_environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    host.slurm = slurm_context(with_hostname);
    if (with_hostname) {
        char name[HOST_NAME_MAX + 1] = {};
        // The buffer is one byte longer than gethostname is told and starts zeroed, so even a
        // truncated name still ends in a null.
        if (gethostname(name, sizeof name - 1) == 0) host.hostname = name;
    }
    return host;
}

}  // namespace factorize
