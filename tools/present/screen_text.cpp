/*
 * Formats what the screen command prints, as lines of text. The figures come from screen_figures;
 * judge_clock then turns the clock moments, the kernel's MHz, the divider rate and the vendor's
 * published floor into a verdict that may carry cycles per test. The lines give the divider rate
 * with those cycles, the wall-clock rate, the slowest core against the median core, and how the
 * screened cores' time split into running, waiting, throttled and stolen.
 */
#include "present/screen_text.hpp"

#include <utility>

#include "account/causes.hpp"
#include "record/screen_record.hpp"
#include "text/format.hpp"

namespace factorize {

std::string screen_text(const Screen& screen, const ClockMoments& clock, const RunHost& host) {
    const ScreenFigures f = screen_figures(screen);
    const double wall = f.wall;
    const double n = static_cast<double>(screen.cores.size());
    std::string text = "screen: " + std::string(kScreenWhat) + "\n";
    text += "cores screened:            " + plural(screen.cores.size(), "core", "cores") + " at once for " +
            fixed(wall, 1) + " s\n";
    text += "divider, per core:         " + four_significant(f.divider) + " remainder tests per CPU second";
    const ClockVerdict verdict =
        judge_clock(clock, host.host.kernel_mhz, f.divider, published_divider_floor(host.host.vendor));
    // Cycles appear only when the verdict has them. An impossible result shows its reason instead,
    // and an interval that straddles adds its reason after the frequency.
    if (const std::optional<Cycles>& c = verdict.cycles) {
        if (c->impossible)
            text += " (cycles not shown: " + c->why + ")";
        else
            text += " (" + fixed_within(c->value, c->low, c->high) + " cycles at " + ghz(*verdict.hz) +
                    (c->straddles ? "; " + c->why : "") + ")";
    }
    text += "\nby the wall clock:         " + four_significant(f.wall_clock) + " remainder tests/s per core\n";
    // The slowest core is the one with the lowest change against the median. On a tie the earlier
    // core wins, and a single core leaves index 0.
    size_t slowest = 0;
    for (size_t i = 1; i < f.core_changes.size(); ++i)
        if (f.core_changes[i] < f.core_changes[slowest]) slowest = i;
    if (!screen.cores.empty())
        text += "slowest core:              CPU " + std::to_string(screen.cores[slowest].cpu) + ", " +
                percent(f.core_changes[slowest], 2, true) + " against the median core\n";
    // Each part is shown as a share of wall × cores, the core seconds the screen spanned: 30 s
    // running over 10 s on 4 cores is 0.75. The guard keeps that product from being zero.
    if (wall > 0 && n > 0) {
        // The parts a screen measures, in the words every account uses.
        const std::pair<double, double TimeParts::*> parts[] = {{f.running, &TimeParts::running},
                                                                {f.waiting, &TimeParts::waiting_others},
                                                                {f.throttled, &TimeParts::throttled},
                                                                {f.stolen, &TimeParts::stolen}};
        text += "where the time went:      ";
        // Running comes first and is preceded by a space; each later part is preceded by a comma.
        for (const auto& [seconds, part] : parts)
            text += std::string(part == &TimeParts::running ? " " : ", ") + time_part(part).words + " " +
                    percent(seconds / (wall * n));
        text += "\n";
    }
    return text;
}

}  // namespace factorize
