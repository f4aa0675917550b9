#include "kube_local/json_tree.hpp"

#include "kube/core/json_doc.hpp"
#include "kube/core/json_dom.hpp"

namespace kube_local {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// Calls `make` with what constructs the value of `e`, a container empty, and answers what it
// answers: each value is constructed where it stays (a member's node, an array's slot) rather
// than made elsewhere and moved or assigned in, which costs a construction and a destruction
// more per node.
template <typename Make>
json& construct(dom::element e, Make&& make) {
    switch (e.type()) {
    case dom::element_type::OBJECT: return make(json::value_t::object);
    case dom::element_type::ARRAY: return make(json::value_t::array);
    case dom::element_type::STRING: return make(std::string_view(e));
    case dom::element_type::INT64: {
        const std::int64_t v = std::int64_t(e);
        if (v >= 0) return make(static_cast<std::uint64_t>(v));
        return make(v);
    }
    case dom::element_type::UINT64: return make(std::uint64_t(e));
    case dom::element_type::DOUBLE: return make(double(e));
    case dom::element_type::BOOL: return make(bool(e));
    case dom::element_type::NULL_VALUE: break;
    }
    return make(nullptr);
}

// Puts in what the object or array `e` holds; `into` was constructed for it (see construct).
void fill(json& into, dom::element e) {
    if (into.is_object()) {
        auto& members = into.get_ref<json::object_t&>();
        for (auto [key, value] : dom::object(e)) {
            // Written out by a tree, members come sorted: a hint at the end puts each in after
            // one comparison with the last, and only a member out of order is searched for.
            // The hint's own comparison is the only one: a look before it would be a second.
            const std::size_t before = members.size();
            json* slot = &construct(value, [&](auto v) -> json& {
                auto at = members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                               std::forward_as_tuple(v));
                // A repeated member keeps its last value.
                if (members.size() == before) at->second = json(v);
                return at->second;
            });
            if (slot->is_structured()) fill(*slot, value);
        }
    } else if (into.is_array()) {
        const dom::array items_in(e);
        auto& items = into.get_ref<json::array_t&>();
        items.reserve(items_in.size());
        for (dom::element value : items_in) {
            json& item = construct(value, [&](auto v) -> json& { return items.emplace_back(v); });
            if (item.is_structured()) fill(item, value);
        }
    }
}

}  // namespace

std::expected<json, std::string> read_tree(std::string_view text) {
    auto doc = kube::JsonDoc::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const kube::JsonValue root = doc->root();
    json tree;
    if (!root) return tree;
    const dom::element top = kube::json_io::element_of(root);
    construct(top, [&](auto v) -> json& { return tree = json(v); });
    if (tree.is_structured()) fill(tree, top);
    return tree;
}

}  // namespace kube_local
