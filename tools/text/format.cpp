/*
 * Turns figures, durations, counts and text read from records into the strings factorize_check
 * prints, each through snprintf or strftime into a fixed buffer, or by escaping byte by byte. The
 * functions share no state; fixed_within builds on decimals_within and fixed, and ghz on fixed.
 */
#include "text/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace factorize {

std::string utc_date(std::optional<double> unix_seconds) {
    // Absence, NaN and infinities all give the empty date, before the cast to time_t that a
    // non-finite value cannot pass.
    if (!unix_seconds || !std::isfinite(*unix_seconds)) return "";
    const time_t seconds = static_cast<time_t>(*unix_seconds);
    struct tm t {};
    if (!gmtime_r(&seconds, &t)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string four_significant(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.4g", value);
    return text;
}

std::string percent(double fraction, int decimals, bool with_sign, bool spaced) {
    char text[64];
    snprintf(text, sizeof text, with_sign ? "%+.*f" : "%.*f", decimals, 100 * fraction);
    return std::string(text) + (spaced ? " %" : "%");
}

int decimals_within(double low, double high, int max_decimals) {
    // Example: low 9.9, high 10.3 gives half 0.2, log10 about -0.70, floor -1, so one decimal; a
    // half of 30 gives log10 1.48, floor 1, and -1 clamps to no decimals.
    const double half = (high - low) / 2;
    // An empty or reversed interval, or one with NaN or infinite ends, keeps max_decimals; !(half
    // > 0) also catches NaN.
    if (!(half > 0) || !std::isfinite(half)) return max_decimals;
    // A hair above the logarithm, so that a half-width of 0.1 that the
    // subtraction left at 0.0999... still gives one decimal.
    return std::clamp(static_cast<int>(-std::floor(std::log10(half) + 1e-9)), 0, max_decimals);
}

std::string fixed_within(double value, double low, double high, int max_decimals) {
    // high not above low, or either end NaN, means there is no interval to show.
    if (!(high > low)) return fixed(value, max_decimals);
    const int d = decimals_within(low, high, max_decimals);
    return fixed(value, d) + " [" + fixed(low, d) + ", " + fixed(high, d) + "]";
}

std::string ghz(double hz) { return fixed(hz / 1e9, 2) + " GHz"; }

std::string format_duration(double seconds) {
    // Negative and NaN seconds print as 0:00.
    if (!(seconds >= 0)) seconds = 0;
    // Rounded to whole seconds: 59.6 gives 1:00, and 3725 gives 1:02:05.
    const auto s = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    return text;
}

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string quote(std::string_view text) {
    constexpr size_t kShown = 100;
    std::string out = "\"";
    // At most 100 input bytes are read; escapes can make the output longer than that.
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
    if (text.size() > kShown) out += "...";
    return out;
}

std::string clean(std::string_view text) {
    constexpr size_t kLongest = 300;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes above 0x7f pass unchanged; only the control bytes below 0x20 and DEL become '?'.
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (text.size() > kLongest) out += "...";
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying: value * 10 + digit fits only while value is at most
        // (UINT64_MAX - digit) / 10, so 18446744073709551615 is read and 18446744073709551616 is
        // not.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string markdown_cell(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

std::string csv_field(std::string_view text) {
    // Example: a"b becomes "a""b", while plain text is returned as it is.
    if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace factorize
