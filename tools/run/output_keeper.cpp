/*
 * Keeps a run's output in data_ and writes it to the log, with written_ counting how much of it
 * the log holds. append and retry write only the tail the log lacks. error_, reported_ and news_
 * let take_news speak only when the log's state changes. finish flushes and closes the log, then
 * saves any remaining tail elsewhere.
 */
#include "run/output_keeper.hpp"

#include "run/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace factorize {

OutputKeeper::OutputKeeper(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

OutputKeeper::~OutputKeeper() {
    if (fd_ >= 0) close(fd_);
}

void OutputKeeper::append(std::string_view bytes) {
    data_.append(bytes);
    retry();
}

void OutputKeeper::retry() {
    if (fd_ < 0 || written_ == data_.size()) return;
    size_t went = 0;
    // went counts the bytes written even when the write fails, so the next try resumes exactly
    // where the log stopped.
    bool ok = write_fully(fd_, data_.data() + written_, data_.size() - written_, &went);
    int code = errno;
    written_ += went;
    if (ok) {
        if (!error_.empty()) news_ = true;
        error_.clear();
    } else {
        std::string error = strerror(code);
        // News only on a change, so the same error repeated on every append reports once.
        if (error != error_) news_ = true;
        error_ = error;
    }
}

std::string OutputKeeper::take_news() {
    if (!news_) return "";
    news_ = false;
    if (error_.empty()) {
        // A failure that began and ended between two calls was never reported, so its recovery is
        // not reported either.
        if (reported_.empty()) return "";
        reported_.clear();
        return name_ + " is being written again and holds every byte so far";
    }
    reported_ = error_;
    return "cannot write " + name_ + ": " + error_ + "; keeping the output in memory and trying again (" +
           std::to_string(data_.size() - written_) + " bytes not yet in it)";
}

Rescue OutputKeeper::finish() {
    Rescue rescue;
    if (fd_ >= 0) {
        retry();
        std::string why = error_;
        // Written is not yet safe: a device may fail at fsync or close. Where
        // that happens the log's content is unknown, so all of it is saved.
        if (why.empty() && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
            why = std::string("flushing it failed: ") + strerror(errno);
            // After a failed flush the log's content is unknown, so everything from byte 0 is
            // saved.
            written_ = 0;
        }
        if (close(fd_) != 0 && why.empty()) {
            why = std::string("closing it failed: ") + strerror(errno);
            written_ = 0;
        }
        fd_ = -1;
        rescue.why = why;
    }
    if (written_ == data_.size()) return rescue;
    rescue.needed = true;
    rescue.from = written_;
    rescue.bytes = data_.size() - written_;
    const char* rest = data_.data() + written_;
    const size_t size = data_.size() - written_;

    // A fallback file is made beside the log only when the log is a regular file, not beside a
    // device or pipe.
    std::string place = save_elsewhere(name_, std::string_view(rest, size), is_regular_file(name_));
    // Standard output is the last resort when no file could take the bytes.
    if (place.empty() && write_fully(1, rest, size)) place = "standard output";
    rescue.place = place;
    return rescue;
}

}  // namespace factorize
