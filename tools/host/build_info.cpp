/*
 * Finds the recorded description of a built binary by its SHA-256. default_build_info_dirs gives
 * the directories to search, and match_build hashes the binary and tries candidate .build.json
 * files in order: the one beside the binary, the one beside its resolved path, then every one in
 * the search directories. The first whose binary_sha256 equals the hash wins; otherwise
 * why_unknown says why.
 */
#include "host/build_info.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/sha256.hpp"
#include "text/json_path.hpp"

namespace factorize {
namespace {

// Gives nullopt for a file that cannot be opened, JSON that fails to parse, or one without a
// binary_sha256 string, so callers only see usable descriptions.
std::optional<nlohmann::json> read_description(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // With no callback and exceptions off, bad JSON gives a discarded value instead of throwing;
    // string_at then finds no binary_sha256.
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!string_at(j, {"binary_sha256"})) return std::nullopt;
    return j;
}

}  // namespace

std::string installed_share_dir() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    // For /usr/bin/factorize_check this gives /usr/share/factorize_ZOVE; an unreadable
    // /proc/self/exe gives "".
    return (self.parent_path() / "../share/factorize_ZOVE").lexically_normal().string();
}

std::vector<std::string> default_build_info_dirs() {
    std::vector<std::string> dirs;
    // An installed factorize_check: the descriptions installed with it.
    if (const std::string share = installed_share_dir(); !share.empty()) dirs.push_back(share + "/build-info");
#ifdef FACTORIZE_BUILD_INFO_DIRS
    std::stringstream list(FACTORIZE_BUILD_INFO_DIRS);
    std::string dir;
    // The macro is a '|'-separated list; empty pieces are skipped, so "a||b" gives a and b.
    while (std::getline(list, dir, '|'))
        if (!dir.empty()) dirs.push_back(dir);
#endif
    return dirs;
}

BuildMatch match_build(const std::string& binary, const std::vector<std::string>& search_dirs) {
    BuildMatch match;
    match.binary = binary;
    match.sha256 = sha256_file(binary);
    if (!match.sha256) {
        match.why_unknown = "the binary cannot be read";
        return match;
    }
    std::vector<std::string> candidates = {binary + ".build.json"};
    std::error_code error;
    std::string real = std::filesystem::canonical(binary, error).string();
    // Only added when resolving symlinks changes the path, so one file is not read twice.
    if (!error && real != binary) candidates.push_back(real + ".build.json");
    for (const std::string& dir : search_dirs)
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            const std::string path = entry.path().string();
            // 11 is the length of ".build.json"; a name of exactly that length has no stem and is
            // not taken.
            if (path.size() > 11 && path.compare(path.size() - 11, 11, ".build.json") == 0) candidates.push_back(path);
        }
    bool described_otherwise = false;
    for (const std::string& path : candidates) {
        std::optional<nlohmann::json> description = read_description(path);
        if (!description) continue;
        if ((*description)["binary_sha256"] == *match.sha256) {
            match.info = description;
            match.description = path;
            return match;
        }
        // Only a mismatch in the file beside the binary means the binary was rebuilt after its
        // description was written.
        if (path == candidates[0]) described_otherwise = true;
    }
    match.why_unknown = described_otherwise
                            ? binary + ".build.json describes another build: the binary changed after it was built"
                            : "no build of this project recorded a binary with this SHA-256";
    return match;
}


}  // namespace factorize
