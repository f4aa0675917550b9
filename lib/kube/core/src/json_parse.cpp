#include "kube/core/json_parse.hpp"

#include <simdjson.h>

namespace kube {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// A parser keeps its buffers for the next document; past this size they are given back, so one
// large answer does not hold its memory for the life of the process.
constexpr std::size_t KEEP_CAPACITY = 1 << 20;

json build(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            for (auto [key, value] : dom::object(e)) members.insert_or_assign(std::string(key), build(value));
            return out;
        }
        case dom::element_type::ARRAY: {
            json out = json::array();
            auto& items = out.get_ref<json::array_t&>();
            for (dom::element value : dom::array(e)) items.push_back(build(value));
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

}  // namespace

json parse_json(std::string_view text) {
    thread_local dom::parser parser;
    dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) {
        return json::parse(text, nullptr, false);
    }
    json out = build(root);
    if (parser.capacity() > KEEP_CAPACITY) parser = dom::parser{};
    return out;
}

}  // namespace kube
