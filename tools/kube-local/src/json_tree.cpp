#include "kube_local/json_tree.hpp"

#include <iterator>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_dom.hpp"

namespace kube_local {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

void fill(json& into, dom::element e) {
    switch (e.type()) {
    case dom::element_type::OBJECT: {
        into = json::object();
        auto& members = into.get_ref<json::object_t&>();
        for (auto [key, value] : dom::object(e)) {
            // Written out by a tree, members come sorted: each then goes in at the end, with
            // no search.
            auto at = members.end();
            if (!members.empty() && !(std::prev(at)->first < key)) {
                at = members.lower_bound(key);
                if (at != members.end() && at->first == key) {
                    fill(at->second, value);
                    continue;
                }
            }
            fill(members.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple())
                     ->second,
                 value);
        }
        return;
    }
    case dom::element_type::ARRAY: {
        const dom::array items_in(e);
        into = json::array();
        auto& items = into.get_ref<json::array_t&>();
        items.reserve(items_in.size());
        for (dom::element value : items_in) fill(items.emplace_back(), value);
        return;
    }
    case dom::element_type::STRING: into = std::string_view(e); return;
    case dom::element_type::INT64: {
        const std::int64_t v = std::int64_t(e);
        if (v >= 0)
            into = static_cast<std::uint64_t>(v);
        else
            into = v;
        return;
    }
    case dom::element_type::UINT64: into = std::uint64_t(e); return;
    case dom::element_type::DOUBLE: into = double(e); return;
    case dom::element_type::BOOL: into = bool(e); return;
    case dom::element_type::NULL_VALUE: into = nullptr; return;
    }
}

}  // namespace

std::expected<json, std::string> read_tree(std::string_view text) {
    auto doc = kube::JsonDoc::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const kube::JsonValue root = doc->root();
    json tree;
    if (root) fill(tree, kube::json_io::element_of(root));
    return tree;
}

}  // namespace kube_local
