#include "kube/core/json_parse.hpp"

#include <simdjson.h>

namespace kube {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// A parser keeps its buffers for the next document; past this size they are given back, so one
// large answer does not hold its memory for the life of the process.
constexpr std::size_t KEEP_CAPACITY = 1 << 16;

// `in_metadata`: `e` is the value of a "metadata" member and managedFields are to be left out.
json build(dom::element e, bool drop, bool in_metadata = false) {
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            for (auto [key, value] : dom::object(e)) {
                if (in_metadata && key == "managedFields") continue;
                members.insert_or_assign(std::string(key), build(value, drop, drop && key == "metadata"));
            }
            return out;
        }
        case dom::element_type::ARRAY: {
            json out = json::array();
            auto& items = out.get_ref<json::array_t&>();
            for (dom::element value : dom::array(e)) items.push_back(build(value, drop));
            return out;
        }
        case dom::element_type::STRING: return json(std::string(std::string_view(e)));
        case dom::element_type::INT64: {
            const std::int64_t v = int64_t(e);
            if (v >= 0) return json(static_cast<std::uint64_t>(v));
            return json(v);
        }
        case dom::element_type::UINT64: return json(std::uint64_t(e));
        case dom::element_type::DOUBLE: return json(double(e));
        case dom::element_type::BOOL: return json(bool(e));
        case dom::element_type::NULL_VALUE: return json(nullptr);
    }
    return json(nullptr);
}

// The same, after nlohmann's parser.
void drop_managed_fields(json& j, bool in_metadata = false) {
    if (j.is_object()) {
        if (in_metadata) j.erase("managedFields");
        for (auto& [key, value] : j.items()) drop_managed_fields(value, key == "metadata");
    } else if (j.is_array()) {
        for (auto& value : j) drop_managed_fields(value);
    }
}

}  // namespace

json parse_json(std::string_view text, ParseOptions options) {
    // Not JSON; and an empty view may have no buffer at all, which simdjson would copy from.
    if (text.empty()) return json::parse(text, nullptr, false);
    thread_local dom::parser parser;
    dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) {
        json out = json::parse(text, nullptr, false);
        if (options.drop_managed_fields && !out.is_discarded()) drop_managed_fields(out);
        return out;
    }
    json out = build(root, options.drop_managed_fields);
    if (parser.capacity() > KEEP_CAPACITY) parser = dom::parser{};
    return out;
}

}  // namespace kube
