/*
 * Maps kernel paths below the root that FACTORIZE_FSROOT names and reads the first line of such a
 * file.
 */
#include "run/kernel_files.hpp"

#include <cstdlib>
#include <fstream>

namespace factorize {

std::string kernel_path(const std::string& path) {
    const char* root = getenv("FACTORIZE_FSROOT");
    // The root is joined by plain concatenation: "/proc/stat" under root "DIR" becomes
    // "DIR/proc/stat".
    return root && *root ? std::string(root) + path : path;
}

std::optional<std::string> kernel_line(const std::string& path) {
    std::ifstream in(kernel_path(path));
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace factorize
