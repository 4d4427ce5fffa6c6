// Values read out of JSON documents that came from elsewhere (records,
// build descriptions, plans): by a path of keys, with the type checked, so
// that a missing key or a value of another type is "absent", never a throw.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace factorize {

// A path of keys into a document, outermost first.
using JsonPath = std::vector<const char*>;

// Returns the value at path, or nullptr where the path leads nowhere.
const nlohmann::json* json_at(const nlohmann::json& document, const JsonPath& path);

// Returns the value at a dotted path as a user writes it (host.cpu_model),
// or nullptr where it leads nowhere.
const nlohmann::json* json_at_dotted(const nlohmann::json& document, const std::string& dotted);

// Returns the value at path, or null.
nlohmann::json json_or_null(const nlohmann::json& document, const JsonPath& path);

// Returns the finite number at path.
std::optional<double> number_at(const nlohmann::json& document, const JsonPath& path);

// Returns the unsigned integer at path when it lies in [low, high].
std::optional<uint64_t> count_at(const nlohmann::json& document, const JsonPath& path, uint64_t low, uint64_t high);

// Returns the string at path as it stands; cleaned_string_at makes it safe
// to show (text/format.hpp's clean).
std::optional<std::string> string_at(const nlohmann::json& document, const JsonPath& path);
std::optional<std::string> cleaned_string_at(const nlohmann::json& document, const JsonPath& path);

// Returns value as a JSON number, or null when there is none: how a record
// writes a figure that could not be had.
nlohmann::json number_or_null(const std::optional<double>& value);

// Returns the boolean at path.
std::optional<bool> bool_at(const nlohmann::json& document, const JsonPath& path);

}  // namespace factorize
