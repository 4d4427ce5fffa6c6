/*
 * Writes each report to standard output or standard error through write_fully, keeping the first
 * failure as the stream's name and the system's error text unless the terminal had already hung
 * up. say adds the program's name and a line break, and console hands out one Console per process.
 */
#include "text/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace factorize {

bool Console::write_to(int fd, std::string_view text, const char* stream) {
    if (write_fully(fd, text.data(), text.size())) return true;
    // Only the first lost write is kept; errno is still write_fully's here.
    if (!hung_up_ && lost_.empty()) lost_ = std::string(stream) + ": " + strerror(errno);
    return false;
}

bool Console::out(std::string_view text) { return write_to(1, text, "standard output"); }
bool Console::err(std::string_view text) { return write_to(2, text, "standard error"); }

bool Console::say(std::string_view text) { return err(std::string(kProgram) + ": " + std::string(text) + "\n"); }

Console& console() {
    static Console instance;
    return instance;
}

bool write_fully(int fd, const char* data, size_t size, size_t* written) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that took nothing sets no errno, so EIO is set for the caller's message.
            if (n == 0) errno = EIO;
            if (written) *written = done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return true;
}

}  // namespace factorize
