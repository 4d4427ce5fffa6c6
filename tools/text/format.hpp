// text/: how factorize_check writes for people and reads what they write (figures,
// words, JSON paths, the console); it uses no other folder.
//
// How factorize_check writes numbers, counts, durations and untrusted text
// for people, and how it reads a decimal: one home, so that every command
// prints a figure the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace factorize {

// Returns value with this many decimals, as "%.*f" prints it.
std::string fixed(double value, int decimals);

// Returns value with four significant digits, as "%.4g" prints it.
std::string four_significant(double value);

// Returns a fraction as a percentage with this many decimals: "12.50 %",
// or "12.50%" when not spaced, or "+12.50 %" with_sign.
std::string percent(double fraction, int decimals = 2, bool with_sign = false, bool spaced = true);

// Returns the decimals a figure known within [low, high] supports: the
// place of the interval's first significant digit, at most max_decimals
// (a figure without an interval keeps max_decimals).
int decimals_within(double low, double high, int max_decimals = 2);

// Returns a figure with its interval, to the digits the interval supports:
// "10.1 [9.9, 10.3]"; without an interval (high not above low), the figure
// alone to max_decimals.
std::string fixed_within(double value, double low, double high, int max_decimals = 2);

// Returns a clock frequency in GHz with two decimals: "2.60 GHz".
std::string ghz(double hz);

// Returns seconds as H:MM:SS, or M:SS under an hour.
std::string format_duration(double seconds);

// Returns a count with the English plural: "1 line", "2 lines".
std::string plural(uint64_t n, const char* one, const char* many);

// Returns text quoted for a message about bytes: in double quotes, with
// quotes and backslashes escaped, any other byte outside printable ASCII as
// \xNN, and cut short ("...") after 100 bytes. Says exactly what was read.
std::string quote(std::string_view text);

// Returns text safe to show in a terminal or a table: control bytes as '?',
// cut short ("...") after 300 bytes. For values read from a record.
std::string clean(std::string_view text);

// Returns the UTC date of a moment in seconds since 1970, YYYY-MM-DD; ""
// where there is none or it cannot be written.
std::string utc_date(std::optional<double> unix_seconds);

// Returns text with &, <, >, " and ' as HTML character references: every
// string from a record on a page goes through here.
std::string html_escape(std::string_view text);

// Returns text for a cell of a Markdown table: its | escaped.
std::string markdown_cell(std::string_view text);

// Returns text as a CSV field: quoted, its quotes doubled, where it holds a
// comma, a quote or a line break; as it stands otherwise.
std::string csv_field(std::string_view text);

// Reads an unsigned decimal of digits alone (no sign, no space) that fits
// in 64 bits; nothing when text is anything else. Leading zeros are read.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace factorize
