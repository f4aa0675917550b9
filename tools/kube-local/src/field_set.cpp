#include "kube_local/field_set.hpp"

#include <algorithm>
#include <functional>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/json_io.hpp"
#include "kube/core/text_scan.hpp"
#include "kube_local/json_tree.hpp"

namespace kube_local {

using nlohmann::json;
using namespace std::string_view_literals;

namespace {

bool server_kept_metadata(std::string_view key) {
    static constexpr std::string_view keys[] = {
        "name",       "namespace",         "uid",          "resourceVersion",           "generation",
        "creationTimestamp", "managedFields", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

bool item_has_key(const json& item, const json& key) {
    if (!item.is_object()) return false;
    for (const auto& [name, value] : key.items()) {
        auto it = item.find(name);
        if (it == item.end() || *it != value) return false;
    }
    return true;
}

// Whether `existing` has the key fields that `item` has, with the same values: a list item an
// applied `item` merges into. An item that is no object has no key fields, and so matches any
// object. (The key is compared where it lies, not built as an object first.)
bool matches_key_of(const json& existing, const json& item, const std::vector<std::string>& keys) {
    if (!existing.is_object()) return false;
    if (!item.is_object()) return true;
    for (const auto& name : keys) {
        const auto want = item.find(name);
        if (want == item.end()) continue;
        const auto have = existing.find(name);
        if (have == existing.end() || *have != *want) return false;
    }
    return true;
}

}  // namespace

namespace {

// Where `key` is or would go among sorted children.
template <typename Children>
auto position(Children& children, std::string_view key) {
    return std::lower_bound(children.begin(), children.end(), key,
                            [](const auto& c, std::string_view k) { return c.first < k; });
}

}  // namespace

FieldSet::Node& FieldSet::Node::child(std::string_view key) {
    if (children.empty() || children.back().first < key) return children.emplace_back(key, Node{}).second;
    auto it = position(children, key);
    if (it != children.end() && it->first == key) return it->second;
    return children.emplace(it, key, Node{})->second;
}

FieldSet::Node* FieldSet::Node::find(std::string_view key) {
    auto it = position(children, key);
    return it != children.end() && it->first == key ? &it->second : nullptr;
}

const FieldSet::Node* FieldSet::Node::find(std::string_view key) const {
    auto it = position(children, key);
    return it != children.end() && it->first == key ? &it->second : nullptr;
}

bool FieldSet::Node::remove(std::string_view key) {
    auto it = position(children, key);
    if (it == children.end() || it->first != key) return false;
    children.erase(it);
    return true;
}

FieldSet FieldSet::from_fields_v1_text(std::string_view text) {
    auto doc = kube::JsonDoc::parse(text);
    if (!doc) return {};
    return from_fields_v1(kube::json_io::element_of(doc->root()));
}

FieldSet FieldSet::from_fields_v1(simdjson::dom::element element) {
    namespace dom = simdjson::dom;
    std::function<void(Node&, dom::element)> load = [&](Node& node, dom::element e) {
        dom::object members;
        if (e.get(members) != simdjson::SUCCESS) return;
        if (members.size() == 0) node.member = true;
        node.children.reserve(members.size());
        for (auto [key, value] : members) {
            if (key == ".") {
                node.member = true;
                continue;
            }
            load(node.child(key), value);
        }
    };
    FieldSet set;
    dom::object top;
    if (element.get(top) != simdjson::SUCCESS) return set;
    for (auto [key, value] : top) load(set.root_.child(key), value);
    return set;
}

// `top`: the root, a member of nothing, with no "." of its own.
void FieldSet::append_fields_v1(std::string& out, const Node& node, bool top) {
    out += '{';
    bool first = true;
    if (!top && node.member && !node.children.empty()) {
        out += R"(".":{})";
        first = false;
    }
    for (const auto& [key, child] : node.children) {
        if (!first) out += ',';
        first = false;
        kube::json_io::append_string(out, key);
        out += ':';
        append_fields_v1(out, child, false);
    }
    out += '}';
}

std::string FieldSet::to_fields_v1_text() const {
    std::string out;
    append_fields_v1(out, root_, true);
    return out;
}

namespace {

// Members no manager owns: nulls, the identity of the object, the part the write may not own,
// server-kept metadata. `dotted` names the object that holds the member. Inlined: it runs for
// every member of every write.
[[gnu::always_inline]] inline bool unowned(std::string_view key, const json& value, int depth, FieldSet::Part part, std::string_view dotted) {
    if (value.is_null()) return true;
    if (depth == 0 && (key == "apiVersion"sv || key == "kind"sv)) return true;
    if (depth == 0 && part != FieldSet::Part::whole && (key == "status"sv) != (part == FieldSet::Part::status))
        return true;
    return depth == 1 && dotted == "metadata"sv && server_kept_metadata(key);
}

// The path element of a per-key list's item, `k:` and the JSON text of its key fields (sorted by
// name, as a JSON object's members are written). `names` are the key fields, sorted. `whole`,
// when given, is cleared unless the item is an object with every key field, each a string, an
// integer or a boolean: then items match by key exactly when their elements are the same text.
std::string key_element(const json& item, const std::vector<std::string_view>& names, bool* whole = nullptr) {
    std::string text = "k:{";
    bool first = true;
    if (whole && !item.is_object()) *whole = false;
    if (item.is_object())
        for (std::string_view n : names) {
            auto it = item.find(n);
            if (it == item.end()) {
                if (whole) *whole = false;
                continue;
            }
            if (whole && !it->is_string() && !it->is_number_integer() && !it->is_boolean()) *whole = false;
            if (!first) text += ',';
            first = false;
            kube::json_io::append_string(text, n);
            text += ':';
            kube::json_io::append_tree(text, *it);
        }
    text += '}';
    return text;
}

// The JSON string of a per-key item's path element, as append_string writes it. The element is
// JSON text that append_string and append_tree wrote: no control bytes, nothing that is not
// UTF-8, so its quotes and backslashes are all that take an escape, and the look at every other
// byte that append_string makes is spared.
void append_element(std::string& out, std::string_view element) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 2 * element.size() + 2, [&](char* text, std::size_t) {
        char* p = text + at;
        *p++ = '"';
        for (const char c : element) {
            if (c == '"' || c == '\\') *p++ = '\\';
            *p++ = c;
        }
        *p++ = '"';
        return static_cast<std::size_t>(p - text);
    });
}

std::vector<std::string_view> sorted_names(const std::vector<std::string>& keys) {
    std::vector<std::string_view> names(keys.begin(), keys.end());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Walks the object once, growing the trie as it goes: each member is a child of the node of its
// parent, so no path is ever looked up from the root. The dotted name of the object being walked
// grows and shrinks in one buffer; the kind's list keys need it for lists only.
struct FieldSet::Walk {
    const Kind& kind;
    Part part;
    std::string element;  // "f:<key>" of the member at hand
    std::string dotted;   // "spec.template.spec.containers", list items left out

    const std::string& field(const std::string& key) {
        element.assign("f:").append(key);
        return element;
    }

    void object(const json& obj, Node& node, int depth) {
        node.children.reserve(node.children.size() + obj.size());
        for (const auto& [key, value] : obj.get_ref<const json::object_t&>()) {
            if (unowned(key, value, depth, part, dotted)) continue;
            if (!value.is_object() && !value.is_array()) {
                node.child(field(key)).member = true;
                continue;
            }
            Node& child = node.child(field(key));
            const std::size_t mark = dotted.size();
            if (mark > 0) dotted += '.';
            dotted += key;
            if (value.is_object()) {
                // Top-level sections (metadata, spec, data, ...) are containers, not values a
                // manager owns as a whole.
                if (depth > 0) child.member = true;
                object(value, child, depth + 1);
                // A top-level section that holds nothing owned leaves no trace.
                if (!child.member && child.children.empty()) node.remove(field(key));
            } else {
                child.member = true;
                if (auto keys = kind.list_keys(dotted)) {
                    const auto names = sorted_names(*keys);
                    for (const auto& item : value) {
                        Node& entry = child.child(key_element(item, names));
                        entry.member = true;
                        if (item.is_object()) object(item, entry, depth + 1);
                    }
                }
            }
            dotted.resize(mark);
        }
    }
};

FieldSet FieldSet::of_object(const json& object, const Kind& kind, Part part) {
    FieldSet set;
    if (object.is_object()) Walk{kind, part, {}, {}}.object(object, set.root_, 0);
    return set;
}

// The same walk, writing the set's text as it goes instead of growing a trie: an object's
// members come sorted, so each node's children are written in order; only the items of a
// per-key list are sorted first. Two items with the same key would merge into one node, which
// this writer cannot do: it says so, and the trie is used instead.
struct FieldSet::TextWalk {
    const Kind& kind;
    Part part;
    std::string& out;
    std::string element;
    std::string dotted;
    bool merged_items = false;
    // Whether the object is as merge_applied settles what it moves in (see text_of).
    bool plain = true;

    // `,"f:<key>":` (the comma unless first), and `{}` after it for a leaf: in one step for the
    // usual key that needs no escape.
    void name(std::string_view key, bool comma, bool leaf) {
        if (kube::text_scan::next_special(key, 0) == key.size()) {
            // Written into the room made for it, not filled first and then written over.
            const std::size_t at = out.size();
            const std::size_t length = at + (comma ? 1 : 0) + key.size() + 5 + (leaf ? 2 : 0);
            out.resize_and_overwrite(length, [&](char* text, std::size_t) {
                char* p = text + at;
                if (comma) *p++ = ',';
                *p++ = '"';
                *p++ = 'f';
                *p++ = ':';
                std::char_traits<char>::copy(p, key.data(), key.size());
                p += key.size();
                *p++ = '"';
                *p++ = ':';
                if (leaf) {
                    *p++ = '{';
                    *p++ = '}';
                }
                return length;
            });
            return;
        }
        if (comma) out += ',';
        element.assign("f:").append(key);
        kube::json_io::append_string(out, element);
        out += leaf ? ":{}"sv : ":"sv;
    }

    // The members of `obj` that count, each after a comma unless it is the first of the node
    // (`first`); false when none was written.
    bool members(const json& obj, int depth, bool first) {
        bool wrote = false;
        for (const auto& [key, value] : obj.get_ref<const json::object_t&>()) {
            if (unowned(key, value, depth, part, dotted)) {
                // A null is dropped by a merge, and what is left out is not looked into.
                if (value.is_null() || value.is_structured()) plain = false;
                continue;
            }
            const std::size_t start = out.size();
            if (!value.is_object() && !value.is_array()) {
                name(key, !first, true);
                first = false;
                wrote = true;
                continue;
            }
            name(key, !first, false);
            const std::size_t mark = dotted.size();
            if (mark > 0) dotted += '.';
            dotted += key;
            if (!value.is_object()) {
                list(value, depth);
            } else if (depth > 0) {
                owned_object(value, depth + 1);
            } else {
                // A top-level section is a container: written only when it holds something owned.
                out += '{';
                if (!members(value, depth + 1, true)) {
                    out.resize(start);
                    dotted.resize(mark);
                    continue;
                }
                out += '}';
            }
            dotted.resize(mark);
            first = false;
            wrote = true;
        }
        return wrote;
    }

    // An object that is itself a member: "." when it has members of its own, then those.
    void owned_object(const json& obj, int depth) {
        const std::size_t open = out.size();
        out += R"({".":{})"sv;
        if (!members(obj, depth, false)) out.resize(open + 1);
        out += '}';
    }

    void list(const json& items, int depth) {
        const auto keys = kind.list_keys(dotted);
        if (!keys || items.empty()) {
            out += "{}"sv;
            return;
        }
        const auto names = sorted_names(*keys);
        std::vector<std::pair<std::string, const json*>> entries;
        entries.reserve(items.size());
        for (const auto& item : items) entries.emplace_back(key_element(item, names, &plain), &item);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += R"({".":{})"sv;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0 && entries[i].first == entries[i - 1].first) merged_items = true;
            out += ',';
            append_element(out, entries[i].first);
            out += ':';
            if (entries[i].second->is_object())
                owned_object(*entries[i].second, depth + 1);
            else
                out += "{}"sv;
        }
        out += '}';
    }
};

std::string FieldSet::text_of(const json& object, const Kind& kind, Part part, bool* plain) {
    std::string out;
    out.reserve(1024);
    out += '{';
    if (plain) *plain = object.is_object();
    if (object.is_object()) {
        TextWalk walk{kind, part, out, {}, {}};
        walk.members(object, 0, true);
        if (plain) *plain = walk.plain && !walk.merged_items;
        if (walk.merged_items) return of_object(object, kind, part).to_fields_v1_text();
    }
    out += '}';
    return out;
}

bool FieldSet::contains(const FieldPath& path) const {
    const Node* node = &root_;
    for (const auto& e : path)
        if (!(node = node->find(e))) return false;
    return node->member;
}

bool FieldSet::contains_or_below(const FieldPath& path) const {
    const Node* node = &root_;
    for (const auto& e : path)
        if (!(node = node->find(e))) return false;
    return node->member || !node->children.empty();
}

void FieldSet::insert(const FieldPath& path) {
    Node* node = &root_;
    for (const auto& e : path) node = &node->child(e);
    node->member = true;
}

void FieldSet::erase(const FieldPath& path) {
    if (path.empty()) {
        root_ = {};
        return;
    }
    std::vector<Node*> chain{&root_};
    for (const auto& e : path) {
        Node* next = chain.back()->find(e);
        if (!next) return;
        chain.push_back(next);
    }
    chain[chain.size() - 2]->remove(path.back());
    // Drop ancestors that now hold nothing.
    for (std::size_t i = chain.size() - 2; i > 0; --i) {
        if (chain[i]->member || !chain[i]->children.empty()) break;
        chain[i - 1]->remove(path[i - 1]);
    }
}

std::vector<FieldPath> FieldSet::members() const {
    std::vector<FieldPath> out;
    FieldPath path;
    std::function<void(const Node&)> walk = [&](const Node& node) {
        for (const auto& [key, child] : node.children) {
            path.push_back(key);
            if (child.member) out.push_back(path);
            walk(child);
            path.pop_back();
        }
    };
    walk(root_);
    return out;
}

std::vector<FieldPath> FieldSet::leaves() const {
    std::vector<FieldPath> out;
    FieldPath path;
    std::function<void(const Node&)> walk = [&](const Node& node) {
        for (const auto& [key, child] : node.children) {
            path.push_back(key);
            if (child.member && child.children.empty()) out.push_back(path);
            walk(child);
            path.pop_back();
        }
    };
    walk(root_);
    return out;
}

nlohmann::json managed_fields_tree(const json& managed) {
    const auto text = kube::json_io::raw_json_text(managed);
    if (!text) return managed;
    auto tree = read_tree(*text);
    if (!tree) return managed;
    for (auto& e : *tree)
        if (e.is_object())
            if (auto f = e.find("fieldsV1"); f != e.end()) *f = kube::json_io::raw_json(kube::json_io::tree_text(*f));
    return std::move(*tree);
}

std::string path_text(const FieldPath& path) {
    std::string out;
    for (const auto& e : path) {
        if (e.starts_with("f:")) {
            if (!out.empty()) out += '.';
            out += e.substr(2);
        } else {
            out += '[' + e.substr(2) + ']';
        }
    }
    return out;
}

const json* resolve(const json& object, const FieldPath& path) {
    const json* cur = &object;
    for (const auto& e : path) {
        if (e.starts_with("f:")) {
            if (!cur->is_object()) return nullptr;
            auto it = cur->find(std::string_view(e).substr(2));
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else {
            if (!cur->is_array()) return nullptr;
            json key = json::parse(std::string_view(e).substr(2), nullptr, false);
            const json* found = nullptr;
            for (const auto& item : *cur)
                if (item_has_key(item, key)) {
                    found = &item;
                    break;
                }
            if (!found) return nullptr;
            cur = found;
        }
    }
    return cur;
}

void erase_at(json& object, const FieldPath& path) {
    if (path.empty()) return;
    FieldPath parent_path(path.begin(), path.end() - 1);
    json* parent = const_cast<json*>(resolve(object, parent_path));
    if (!parent) return;
    const std::string& last = path.back();
    if (last.starts_with("f:")) {
        if (parent->is_object()) parent->erase(last.substr(2));
    } else if (parent->is_array()) {
        json key = json::parse(last.substr(2), nullptr, false);
        for (auto it = parent->begin(); it != parent->end(); ++it)
            if (item_has_key(*it, key)) {
                parent->erase(it);
                break;
            }
    }
}

namespace {

// The merge of an applied configuration into a live object. The dotted name of the object at
// hand (list items left out, as the kind's list keys name them) grows and shrinks in one buffer.
struct MergeWalk {
    const Kind& kind;
    bool plain;  // what comes in needs no settling
    std::string dotted;

    // Appends `key` to the dotted name; the returned mark takes it off again.
    std::size_t enter(const std::string& key) {
        const std::size_t mark = dotted.size();
        if (mark > 0) dotted += '.';
        dotted += key;
        return mark;
    }

    void merge(json& into, json& from) {
        if (!into.is_object()) into = json::object();
        auto& members = into.get_ref<json::object_t&>();
        for (auto& [key, value] : from.get_ref<json::object_t&>()) {
            if (value.is_null()) continue;
            if (!value.is_object() && !value.is_array()) {
                members.insert_or_assign(key, std::move(value));
                continue;
            }
            const std::size_t mark = enter(key);
            auto it = members.find(key);
            if (it == members.end()) {
                settle(members.emplace(key, std::move(value)).first->second);
            } else if (value.is_object()) {
                merge(it->second, value);
            } else if (auto keys = kind.list_keys(dotted)) {
                merge_items(it->second, value, *keys);
            } else {
                it->second = std::move(value);
            }
            dotted.resize(mark);
        }
    }

    // The items of a per-key list (at `dotted`), each merged into the first one with its key;
    // an item with a new key is settled as it goes in.
    void merge_items(json& list, json& items, const std::vector<std::string>& keys) {
        if (!list.is_array()) list = json::array();
        for (auto& item : items) {
            json* found = nullptr;
            for (auto& existing : list)
                if (matches_key_of(existing, item, keys)) {
                    found = &existing;
                    break;
                }
            if (found && item.is_object()) {
                merge(*found, item);
            } else if (!found) {
                list.push_back(std::move(item));
                if (list.back().is_object()) settle(list.back());
            }
        }
    }

    // A value the live object does not have yet, moved over whole and then made what the merge
    // would have built (nulls skipped, per-key lists merged item by item, at every depth): that
    // spares a copy of every key below it.
    void settle(json& value) {
        if (plain) return;
        if (value.is_object()) {
            auto& members = value.get_ref<json::object_t&>();
            for (auto it = members.begin(); it != members.end();) {
                if (it->second.is_null()) {
                    it = members.erase(it);
                    continue;
                }
                if (it->second.is_object() || it->second.is_array()) {
                    const std::size_t mark = enter(it->first);
                    settle(it->second);
                    dotted.resize(mark);
                }
                ++it;
            }
        } else if (value.is_array()) {
            if (auto keys = kind.list_keys(dotted)) {
                json items = std::move(value);
                value = json::array();
                value.get_ref<json::array_t&>().reserve(items.size());
                merge_items(value, items, *keys);
            }
        }
    }
};

}  // namespace

void merge_applied(json& live, json applied, const Kind& kind, bool plain) {
    // Values are moved out of `applied`, which is the caller's to give up: a new object's
    // whole configuration passes through here.
    MergeWalk{kind, plain, {}}.merge(live, applied);
}

}  // namespace kube_local
