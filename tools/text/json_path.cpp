/*
 * Walks a parsed JSON document key by key through json_at, or through json_at_dotted for a path a
 * user typed; the typed readers build on json_at. Each returns nothing where the path leads
 * nowhere or the value has another type, so no throwing accessor is reached. Returned pointers
 * point into the document and live as long as it does.
 */
#include "text/json_path.hpp"

#include <algorithm>

#include <cmath>

#include "text/format.hpp"

namespace factorize {

const nlohmann::json* json_at(const nlohmann::json& document, const JsonPath& path) {
    const nlohmann::json* node = &document;
    for (const char* key : path) {
        // Only objects are descended: an array or a scalar midway ends the walk, and find on an
        // object does not throw.
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

nlohmann::json json_or_null(const nlohmann::json& document, const JsonPath& path) {
    const nlohmann::json* node = json_at(document, path);
    return node ? *node : nlohmann::json(nullptr);
}

std::optional<double> number_at(const nlohmann::json& document, const JsonPath& path) {
    const nlohmann::json* node = json_at(document, path);
    if (!node || !node->is_number()) return std::nullopt;
    // Any JSON number, integer or floating, converts to double; a large integer loses precision
    // rather than failing.
    const double value = node->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<uint64_t> count_at(const nlohmann::json& document, const JsonPath& path, uint64_t low, uint64_t high) {
    const nlohmann::json* node = json_at(document, path);
    // Only non-negative integers qualify: 3.0 or -1 is absent even when the range would allow it.
    if (!node || !node->is_number_unsigned()) return std::nullopt;
    const auto value = node->get<uint64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::string> string_at(const nlohmann::json& document, const JsonPath& path) {
    const nlohmann::json* node = json_at(document, path);
    if (!node || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

std::optional<std::string> cleaned_string_at(const nlohmann::json& document, const JsonPath& path) {
    std::optional<std::string> text = string_at(document, path);
    if (text) *text = clean(*text);
    return text;
}

std::optional<bool> bool_at(const nlohmann::json& document, const JsonPath& path) {
    const nlohmann::json* node = json_at(document, path);
    if (!node || !node->is_boolean()) return std::nullopt;
    return node->get<bool>();
}

const nlohmann::json* json_at_dotted(const nlohmann::json& document, const std::string& dotted) {
    const nlohmann::json* node = &document;
    // The loop runs once past the last dot, so "a.b" looks up a then b, and "a." looks up a then
    // an empty key.
    for (size_t start = 0; start <= dotted.size();) {
        const size_t dot = std::min(dotted.find('.', start), dotted.size());
        const std::string key = dotted.substr(start, dot - start);
        if (!node->is_object() || !node->contains(key)) return nullptr;
        // The const operator[] needs the key present, which contains has just checked.
        node = &(*node)[key];
        start = dot + 1;
    }
    return node;
}

nlohmann::json number_or_null(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace factorize
