/*
 * Parses a record's bytes with simdjson and converts the result into an nlohmann json tree,
 * dropping the per-line timeline columns and the per-member account that a view does not use.
 * converted walks the document recursively, carrying the depth along with the top-level section
 * and the second-level part above each key, so that left_out_of_view can decide by position which
 * keys to skip.
 */
#include "record/view_reader.hpp"

#include <simdjson.h>

#include <cstdint>
#include <string_view>

namespace factorize {

// depth is that of the object holding the key: 1 inside a top-level section, 2 inside one of its
// parts. Keys are dropped only at these positions, so a key named number anywhere else stays.
bool left_out_of_view(int depth, const std::string& section, const std::string& part, const std::string& key) {
    if (depth == 1 && section == "timeline")
        return key == "number" || key == "arrived_ms" || key == "member" || key == "remainder_tests" ||
               key == "member_finish_ms" || key == "steal";
    if (depth == 1 && section == "time_account") return key == "members";
    if (depth == 2 && section == "timeline" && part == "per_core_rate")
        return key == "sample_ms" || key == "sample_member" || key == "sample_number" || key == "sample_member_rate" ||
               key == "sample_share";
    return false;
}

namespace {

using nlohmann::json;

// Returns element as the general parser would have read it: a whole number
// that is not negative is unsigned, as records' counts are.
json converted(simdjson::dom::element element, int depth, const std::string& section, const std::string& part) {
    switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
        json object = json::object();
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
            const std::string key(field.key);
            if (left_out_of_view(depth, section, part, key)) continue;
            // On leaving the top level, the key becomes the section; on leaving a section, it
            // becomes the part. Deeper levels carry both along unchanged.
            object[key] = converted(field.value, depth + 1, depth == 0 ? key : section, depth == 1 ? key : part);
        }
        return object;
    }
    case simdjson::dom::element_type::ARRAY: {
        json array = json::array();
        for (simdjson::dom::element value : simdjson::dom::array(element))
            array.push_back(converted(value, depth + 1, section, part));
        return array;
    }
    case simdjson::dom::element_type::INT64: {
        // A non-negative INT64 is stored as unsigned, so the is_number_unsigned checks in view_of
        // on range and team pass as they would with nlohmann's own parser.
        const int64_t value = int64_t(element);
        return value >= 0 ? json(static_cast<uint64_t>(value)) : json(value);
    }
    case simdjson::dom::element_type::UINT64:
        return json(uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
        return json(double(element));
    case simdjson::dom::element_type::STRING:
        return json(std::string(std::string_view(element)));
    case simdjson::dom::element_type::BOOL:
        return json(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
        return json(nullptr);
    }
    return json(nullptr);
}

}  // namespace

bool parse_for_view(const std::string& bytes, nlohmann::json& out) {
    // thread_local gives each thread its own parser, reused from one record to the next, so
    // threads loading at once never share one.
    thread_local simdjson::dom::parser parser;  // its buffers kept from one record to the next
    simdjson::dom::element document;
    // On a failed parse, out is left as it was.
    if (parser.parse(bytes).get(document) != simdjson::SUCCESS) return false;
    out = converted(document, 0, "", "");
    return true;
}

}  // namespace factorize
