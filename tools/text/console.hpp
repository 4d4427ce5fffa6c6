// Standard output and standard error of factorize_check, with every write
// checked: a report that could not be written makes the command fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace factorize {

// The name every message of factorize_check starts with.
constexpr char kProgram[] = "factorize_check";

class Console {
public:
    // Write text to standard output or standard error; return false when it
    // could not all be written.
    bool out(std::string_view text);
    bool err(std::string_view text);

    // Writes one message line to standard error: "factorize_check: TEXT".
    bool say(std::string_view text);

    // Notes that the terminal hung up: from now on a failed write is expected
    // and no longer counts as a lost report.
    void hang_up() { hung_up_ = true; }
    bool hung_up() const { return hung_up_; }

    // Says whether a report was lost, and on which stream first.
    bool lost() const { return !lost_.empty(); }
    const std::string& lost_what() const { return lost_; }

private:
    bool write_to(int fd, std::string_view text, const char* stream);
    bool hung_up_ = false;
    std::string lost_;
};

// The console of this process.
Console& console();

// Writes all of data to fd, retrying after interrupts and short writes.
// Returns false with errno set when a write fails; written counts what went.
bool write_fully(int fd, const char* data, size_t size, size_t* written = nullptr);

}  // namespace factorize
