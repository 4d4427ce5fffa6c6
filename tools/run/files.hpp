// File descriptors and files that appear whole: the low-level writing that
// the log, the record, plan.json and the console share.
//
// The policy: a file that factorize_check makes appears whole or not at all
// (written under a temporary name beside it, flushed, then linked or renamed
// into place), and nothing that exists is replaced unless the caller was
// asked to. The one exception is the log, which must grow as the run goes.
#pragma once

#include <string>
#include <string_view>

#include "text/console.hpp"  // write_fully

namespace factorize {

// Closes a file descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor now; returns close's result (0 when none was open).
    int reset();

private:
    int fd_ = -1;
};

// Writes bytes to path so that it appears whole or not at all. Without
// replace an existing path is left as it is and the write fails with
// "exists already"; with it, only a regular file is replaced. Returns "" on
// success, else what failed.
std::string write_whole_file(const std::string& path, std::string_view bytes, bool replace);

// Says whether path could be created now: it does not exist (or replace),
// and its directory takes new files. Returns "" or what stands in the way.
std::string check_creatable(const std::string& path, bool replace);

// Creates a new file from a template ending in "XXXXXX.rest", writes bytes
// to it and flushes it; returns its path, or "" when it could not take them
// all (then no part of them is left behind).
std::string save_to_new_file(std::string pattern, std::string_view bytes);

// Saves bytes that could not go where they belonged: beside that place
// (PLACE.XXXXXX.rest) when beside is set, else or failing that in the
// temporary directory. Returns the new file's path, or "".
std::string save_elsewhere(const std::string& place, std::string_view bytes, bool beside);

// Says whether path names a regular file.
bool is_regular_file(const std::string& path);

// Makes the directory path, with its parents, unless it is one already;
// returns "" or why it cannot be used ("X is not a directory", "cannot
// make the directory X: why").
std::string make_directory(const std::string& path);

}  // namespace factorize
