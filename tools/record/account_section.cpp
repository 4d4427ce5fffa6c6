// The record's time_account section, one field a part of the account.
#include "record/record.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "account/causes.hpp"
#include "text/json_path.hpp"

namespace factorize {

// Returns a part's JSON key, its name plus "_seconds". The names are built once, and the index is
// the part's offset in kTimeParts, so part must be an element of that array, not a copy. The
// returned pointer stays valid because the vector is static.
const char* part_field(const TimePart& part) {
    static const std::vector<std::string> fields = [] {
        std::vector<std::string> names;
        for (const TimePart& p : kTimeParts) names.push_back(std::string(p.name) + "_seconds");
        return names;
    }();
    return fields[static_cast<size_t>(&part - kTimeParts)].c_str();
}

nlohmann::json parts_json(const TimeParts& p, bool waiting_measured) {
    // Seconds are rounded to milliseconds: 1.23456 becomes 1.235.
    auto seconds = [](double s) { return std::round(s * 1000) / 1000; };
    // The total is written as TimeParts::total() returns it, even when waiting was not measured.
    nlohmann::json j = {{"total_seconds", seconds(p.total())}};
    for (const TimePart& part : kTimeParts) {
        // Without schedstat no waiting is measured: absent, not zero.
        const bool waiting = part.seconds == &TimeParts::waiting_own || part.seconds == &TimeParts::waiting_others ||
                             part.seconds == &TimeParts::throttled;
        j[part_field(part)] = waiting && !waiting_measured ? nlohmann::json(nullptr) : nlohmann::json(seconds(p.*part.seconds));
    }
    return j;
}

nlohmann::json time_account_json(const TimeAccount& account, const AccountInput& input) {
    nlohmann::json j = {{"measured", account.measured}};
    // An unmeasured account carries only measured and why_not; every other key is left out.
    if (!account.measured) {
        j["why_not"] = account.why_not;
        return j;
    }
    j["span_seconds"] = std::round(account.span_seconds * 1000) / 1000;
    j["benchmark_elapsed_seconds"] = number_or_null(input.benchmark_elapsed);
    j["threads"] = account.threads;
    j["team"] = parts_json(account.team, account.waiting_measured);
    j["members_known"] = account.members_known;
    j["members_how"] = account.members_how;
    nlohmann::json members = nlohmann::json::array();
    for (const TimeParts& p : account.members) members.push_back(parts_json(p, account.waiting_measured));
    j["members"] = members;
    j["divider_rate"] = number_or_null(account.divider_rate);
    j["core_seconds_per_cpu_second"] = account.core_seconds_per_cpu_second;
    nlohmann::json rates = nlohmann::json::array();
    // Rates are rounded to whole numbers. A member without a rate becomes null, so each rate keeps
    // its position in the array.
    for (const auto& r : account.member_rates) rates.push_back(r ? nlohmann::json(std::round(*r)) : nlohmann::json(nullptr));
    j["member_rates"] = rates;
    j["cpus"] = input.cpus;  // the quota and cpuset are the host's: host.cpu_limits
    j["kernel_throttled_seconds"] = number_or_null(account.kernel_throttled_seconds);
    // throttled_periods is null exactly when kernel_throttled_seconds has no value, matching that
    // field's null.
    j["throttled_periods"] = account.kernel_throttled_seconds ? nlohmann::json(account.throttled_periods) : nullptr;
    j["in_container"] = input.limits.in_container;
    const HowMeasured& how = account.how_measured;
    j["how_measured"] = {{"span", how.span},
                         {"causes_of_waiting", how.causes_of_waiting},
                         {"running", how.running},
                         {"waiting", how.waiting},
                         {"throttled", how.throttled},
                         {"waiting_for_other_processes", how.waiting_others},
                         {"waiting_for_own_members", how.waiting_own},
                         {"stolen", how.stolen},
                         {"idle_and_output_lock", how.idle_and_output_lock},
                         {"divider_rate", how.divider_rate}};
    return j;
}

}  // namespace factorize
