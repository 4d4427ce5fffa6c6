// Nettle does the hashing: a small, well-kept library that every Debian
// system already has (apt's TLS stack depends on it), so a run's machine
// gains a few kilobytes of headers to build with and nothing to run with.
#include "host/sha256.hpp"

#include <nettle/sha2.h>

#include <cstdio>
#include <fstream>

namespace factorize {
namespace {

std::string hex_digest(sha256_ctx& context) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    std::string hex;
    char pair[3];
    for (uint8_t byte : digest) {
        snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    return hex_digest(context);
}

std::optional<std::string> sha256_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    sha256_ctx context;
    sha256_init(&context);
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        sha256_update(&context, static_cast<size_t>(in.gcount()), reinterpret_cast<const uint8_t*>(chunk));
    if (in.bad()) return std::nullopt;
    return hex_digest(context);
}

}  // namespace factorize
