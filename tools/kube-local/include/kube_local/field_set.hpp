#pragma once
// Field ownership for server-side apply: sets of field paths in the `fieldsV1` trie form that
// managedFields carry (`{"f:spec":{"f:replicas":{}}}`).
//
// A path element is "f:<field>" for a member of an object or "k:<json of the key fields>" for an
// item of a list that merges per key (see Kind::list_keys); every other list is atomic and owned
// as one value. An object reached by a path is itself a member of the set ("." in fieldsV1), so
// a manager that stops sending a map can have the map removed once nobody owns anything in it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace simdjson::dom {
class element;
}

#include "kube_local/kinds.hpp"

namespace kube_local {

using FieldPath = std::vector<std::string>;

class FieldSet {
public:
    // The set of a fieldsV1 text, as stored objects keep it (kube::json_io::raw_json). A text
    // that is not a JSON object gives the empty set.
    static FieldSet from_fields_v1_text(std::string_view text);
    // The same, of a set already read (a member of a stored list of entries).
    static FieldSet from_fields_v1(simdjson::dom::element element);
    std::string to_fields_v1_text() const;

    // The paths an object sets, starting below its root. Identity and server-kept metadata
    // (name, namespace, uid, resourceVersion, generation, creationTimestamp, managedFields,
    // deletion fields) never belong to a manager.
    // `part` picks the top-level members that count (a write through /status owns status alone,
    // other writes to a kind with that subresource everything but status).
    enum class Part { whole, all_but_status, status };
    static FieldSet of_object(const nlohmann::json& object, const Kind& kind, Part part = Part::whole);
    // The text of that set, written straight from the object ("{}" for the empty set). `plain`,
    // when given, says whether the object is already what merge_applied makes of a value it moves
    // in: no nulls at any depth, and the items of every per-key list objects with all their key
    // fields (strings, integers or booleans), no two alike. The same walk finds it out for free.
    static std::string text_of(const nlohmann::json& object, const Kind& kind, Part part = Part::whole,
                               bool* plain = nullptr);

    bool empty() const { return root_.children.empty(); }
    bool contains(const FieldPath& path) const;
    // The path or anything below it.
    bool contains_or_below(const FieldPath& path) const;
    void insert(const FieldPath& path);
    // Removes the path and everything below it.
    void erase(const FieldPath& path);

    // Every member path, parents before their children.
    std::vector<FieldPath> members() const;
    // Members with nothing below them in the set: values, atomic lists, empty objects.
    std::vector<FieldPath> leaves() const;

    friend bool operator==(const FieldSet&, const FieldSet&) = default;

private:
    // Children sorted by their path element. Most tries are built from objects, whose members
    // come sorted, so a child usually goes in at the end; a flat vector keeps that, a copy and a
    // teardown to one allocation per node, where a map needs one per child.
    struct Node {
        bool member = false;
        std::vector<std::pair<std::string, Node>> children;
        Node& child(std::string_view key);
        Node* find(std::string_view key);
        const Node* find(std::string_view key) const;
        // Removes a child; false when there was none.
        bool remove(std::string_view key);
        friend bool operator==(const Node&, const Node&) = default;
    };
    static void append_fields_v1(std::string& out, const Node& node, bool top);
    struct Walk;
    struct TextWalk;
    Node root_;
};

// A stored object keeps its managedFields as the text of the list (kube::json_io::raw_json): the
// list as a tree of entries, each entry's set still its text, as JSON patches and rules read it.
// Any other value is given back as it is.
nlohmann::json managed_fields_tree(const nlohmann::json& managed);

// "spec.ports.port" style dotted form for messages (`k:` elements shown as their JSON).
std::string path_text(const FieldPath& path);

// The value a path points at inside an object, or null when absent.
const nlohmann::json* resolve(const nlohmann::json& object, const FieldPath& path);
// Removes the value at a path; parents stay.
void erase_at(nlohmann::json& object, const FieldPath& path);

// Merges an applied configuration into a live object: objects recursively, per-key lists item
// by item (new items appended), everything else replaced. Null values in `applied` are skipped.
// `plain`: `applied` is known plain (see FieldSet::text_of), so what it brings in is moved over
// as it is, without a walk to settle it.
void merge_applied(nlohmann::json& live, nlohmann::json applied, const Kind& kind, bool plain = false);

}  // namespace kube_local
