#pragma once
// Parsing JSON text from the API server into nlohmann::json, fast.
//
// The server's answers (list pages, watch events, objects) are parsed with simdjson and the tree
// is then built in one walk: nlohmann's own parser reads character by character and was most of
// the cost of a list. The tree is the one nlohmann::json::parse gives for the same text:
// non-negative integers are unsigned, a repeated key keeps its last value. Text that simdjson
// refuses (not JSON, not UTF-8, nested deeper than 1024, integers past 64 bits) goes to
// nlohmann's parser, so every outcome is nlohmann's own.

#include <string_view>

#include <nlohmann/json.hpp>

namespace kube {

struct ParseOptions {
    // Leaves out `managedFields` of every object's `metadata` (of a list's items too): it is
    // most of an object's size, and a controller never reads it.
    bool drop_managed_fields = false;
};

// The value, or a discarded value (is_discarded()) when the text is not JSON.
nlohmann::json parse_json(std::string_view text, ParseOptions options = {});

}  // namespace kube
