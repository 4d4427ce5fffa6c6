/*
 * Sums per-category thread time through the kTimeParts table of member pointers, and builds one
 * sentence from a team account: the wall span, the average running seconds per thread, then every
 * other category averaged per thread, largest first, with small ones dropped.
 */
#include "account/causes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/format.hpp"

namespace factorize {

double TimeParts::total() const {
    double sum = 0;
    for (const TimePart& part : kTimeParts) sum += this->*part.seconds;
    return sum;
}

TimeParts& TimeParts::operator+=(const TimeParts& other) {
    // Adds field by field through the same table, so any part added to kTimeParts is summed
    // without changing this loop.
    for (const TimePart& part : kTimeParts) this->*part.seconds += other.*part.seconds;
    return *this;
}

std::string where_time_went(const TimeAccount& account) {
    // An unmeasured account or one with zero threads gives an empty string, which also keeps the
    // division by n safe.
    if (!account.measured || account.threads == 0) return "";
    const double n = static_cast<double>(account.threads);
    const TimeParts& t = account.team;
    auto s = [&](double seconds) { return fixed(seconds / n, 1) + " s"; };
    std::string text = fixed(account.span_seconds, 1) + " s a member: " + s(t.running) + " dividing";
    // Running leads the sentence; the counters' disagreement is no cause.
    std::vector<std::pair<double, const char*>> causes;
    for (const TimePart& part : kTimeParts)
        if (part.seconds != &TimeParts::running && part.seconds != &TimeParts::unaccounted)
            causes.emplace_back(t.*part.seconds, part.words);
    // stable_sort keeps table order among equal times.
    std::stable_sort(causes.begin(), causes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [seconds, what] : causes)
        if (seconds / n >= 0.05 && seconds / n >= 0.002 * account.span_seconds) text += ", " + s(seconds) + " " + what;
    return text;
}

}  // namespace factorize
