// The values of a record that its readers show as they stand (compare's
// rows), named by what they mean: the record's folder alone knows where each
// stands in the document, so that a reader never spells a field.
#pragma once

#include <nlohmann/json.hpp>

#include "account/causes.hpp"
#include "record/record_file.hpp"

namespace factorize {

// The field whose values make a node's peers unless the user names
// another: the processor's model.
inline constexpr char kPeersField[] = "host.cpu_model";

enum class Field {
    // what the run gave
    kStatus, kTeam, kElapsedSeconds, kRate, kRatePerMember, kSplitEfficiency,
    kWallClockRate, kWallClockRateStealLeftOut, kUndisturbedRate, kUndisturbedCycles, kUndisturbedCyclesLow,
    kUndisturbedCyclesHigh, kStealShare,
    kTeamCores, kTeamThreadsPerCore, kSmtFactor,
    // the time account
    kAccountSpan, kCpuQuota,
    // the per-number rates
    kRateMedian, kRateRelativeSpread, kRateP10, kRateP90, kRateTrend, kRateSamples,
    // the clock
    kClockHz, kClockBeforeHz, kClockAfterHz, kKernelMhz,
    // the build
    kBuildKnown, kBuildWhyUnknown, kVersion, kCompilerText, kBuildType, kCompileFlags, kLinkFlags,
    kOpenmpLibrary, kOpenmpLibraryVersion, kCommit, kTreeDirty, kBinarySha256,
    // the host
    kCpuModel, kLogicalCpus, kCores, kThreadsPerCore, kKernelRelease, kGovernor, kBoost, kHypervisor,
    kMemoryBytes, kCpuAffinity, kOmpEnvironment, kLoadStart, kLoadEnd, kHostname,
    // the run
    kMadeBy, kStartUtc, kEndUtc, kPreflight,
};

// Returns the record's own value of field, as read, or nullptr where the
// record has none.
const nlohmann::json* field_value(const LoadedRecord& record, Field field);

// Returns the team's seconds of a part of the time account, as read, or
// nullptr where the record has none.
const nlohmann::json* part_value(const LoadedRecord& record, const TimePart& part);

// Returns a pre-flight finding's level and text ("warning", "..."), each
// nullptr where the finding lacks it.
std::pair<const nlohmann::json*, const nlohmann::json*> finding_parts(const nlohmann::json& finding);

}  // namespace factorize
