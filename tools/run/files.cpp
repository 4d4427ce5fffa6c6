/*
 * Writes files so that they appear whole or not at all, and checks ahead whether a path can be
 * created. write_whole_file writes to a hidden temporary beside the target, sets the usual mode,
 * flushes and closes it, then renames it over the target when replacing or links it to the target
 * otherwise. save_to_new_file and save_elsewhere put bytes under a fresh unique name, first beside
 * a given place and then in the temporary directory. Every function that can fail returns "" on
 * success and otherwise a message naming the path and the cause.
 */
#include "run/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace factorize {
namespace {

// A bare file name has an empty parent, so "log.txt" yields "." and the access check and temporary
// name still work.
std::string directory_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

int Fd::reset() {
    int result = 0;
    // Only an open descriptor is closed, and fd_ is set to -1 either way, so the destructor never
    // closes it a second time.
    if (fd_ >= 0) result = close(fd_);
    fd_ = -1;
    return result;
}

std::string check_creatable(const std::string& path, bool replace) {
    struct stat st;
    // lstat looks at a symbolic link itself, not at what it points to.
    if (lstat(path.c_str(), &st) == 0) {
        if (!replace) return path + " exists already";
        // Replacing renames a new file over the old name: over a device, a
        // link or a directory that would be anything but what was asked.
        if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    }
    const std::string dir = directory_of(path);
    // Adding an entry to a directory needs both write and search permission on it.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        if (errno == ENOENT) return "cannot create " + path + ": its directory " + dir + " does not exist";
        return "cannot create " + path + ": " + strerror(errno);
    }
    return "";
}

std::string write_whole_file(const std::string& path, std::string_view bytes, bool replace) {
    if (replace) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path + " is not a regular file";
    }
    const std::string dir = directory_of(path);
    // For "out/plan.json" this is "out/.plan.json.XXXXXX"; keeping it in the same directory keeps
    // the rename or link on one filesystem.
    std::string temporary = dir + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
    Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return "cannot create a file in " + dir + ": " + strerror(errno);
    auto fail = [&](const std::string& what) {
        // errno is read before unlink can change it.
        const std::string why = what + ": " + strerror(errno);
        unlink(temporary.c_str());
        return why;
    };
    // Files that people share and read: the usual mode, not mkostemp's 0600.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old mask is put back at once; with a mask of
    // 022 the file gets 0644.
    umask(mask);
    if (fchmod(fd.get(), 0666 & ~mask) != 0) return fail("cannot set the mode of " + path);
    if (!write_fully(fd.get(), bytes.data(), bytes.size())) return fail("cannot write " + path);
    // These errors mean the file cannot be synced on this filesystem, not that data was lost, so
    // they are let through.
    if (fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        return fail("cannot flush " + path);
    // A delayed write error can surface only at close, which the destructor would otherwise
    // ignore.
    if (fd.reset() != 0) return fail("cannot write " + path);
    if (replace) {
        if (rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot write " + path);
        return "";
    }
    // A link, unlike a rename, never replaces what another process made meanwhile.
    if (link(temporary.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) {
            unlink(temporary.c_str());
            return path + " exists already";
        }
        return fail("cannot write " + path);
    }
    // After the link both names refer to the same file, so removing the temporary leaves only
    // path.
    unlink(temporary.c_str());
    return "";
}

std::string save_to_new_file(std::string pattern, std::string_view bytes) {
    // The 5 is the length of ".rest", so the six X's just before it are the ones replaced.
    Fd fd(mkostemps(pattern.data(), 5, O_CLOEXEC));
    if (!fd.valid()) return "";
    bool ok = write_fully(fd.get(), bytes.data(), bytes.size()) && fsync(fd.get()) == 0;
    if (fd.reset() != 0) ok = false;
    if (!ok) {
        unlink(pattern.c_str());  // a file that holds a part would only mislead
        return "";
    }
    return pattern;
}

std::string save_elsewhere(const std::string& place, std::string_view bytes, bool beside) {
    std::string saved;
    if (beside) saved = save_to_new_file(place + ".XXXXXX.rest", bytes);
    if (saved.empty()) {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        const std::string dir = tmp && *tmp ? tmp : "/tmp";
        saved = save_to_new_file(dir + "/factorize_check.XXXXXX.rest", bytes);
    }
    return saved;
}

std::string make_directory(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return "";
    if (std::filesystem::exists(path, error)) return path + " is not a directory";
    // create_directories returns false when it made nothing, as when another process made the
    // directory meanwhile, hence the second check.
    if (!std::filesystem::create_directories(path, error) && !std::filesystem::is_directory(path))
        return "cannot make the directory " + path + ": " + error.message();
    return "";
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    // Unlike lstat above, stat follows links, so a link to a regular file counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace factorize
