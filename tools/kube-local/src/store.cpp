/*
 * Keeps Kubernetes-style objects in memory by kind, namespace and name, numbers each stored change
 * from one revision counter, and tells watchers of it. Creates, replaces, patches and applies each
 * build a whole next object and hand it to commit, which refuses it, finds that it changes
 * nothing, or stores it and emits an event; remove marks or erases by itself. Stored trees are
 * const and shared by list views, events and answers, so a write swaps in another tree, and a raw
 * `old` pointer is good only until put or erase. emit keeps a bounded history, from which
 * open_watch replays, and calls listeners before the write returns. Field ownership is stored as
 * JSON text and read into Entry values when a write needs it.
 */
#include "kube_local/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/json_io.hpp"
#include "kube_local/field_set.hpp"
#include "kube_local/json_tree.hpp"
#include "kube_local/kind_rules.hpp"
#include "kube_local/schema_rules.hpp"
#include "kube_local/meta_rules.hpp"
#include "kube_local/patch.hpp"
#include "kube_local/yaml_json.hpp"

namespace kube_local {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Small helpers

// A write asks for it once or twice, a busy second for it thousands of times: the text is made
// once a second.
std::string now_rfc3339() {
    // Whole seconds since the epoch serve as the cache key, so the text is formatted again only
    // when the second differs from the one it was made for.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Each thread has its own cache, so no lock is needed. The start value of -1 matches no
    // present-day clock reading, which makes a thread's first call fill the buffer.
    thread_local std::time_t made_at = -1;
    thread_local char text[32];
    if (t != made_at) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        made_at = t;
    }
    // The return type copies the buffer into a string, so a later call that rewrites the buffer
    // does not alter a time handed out before.
    return text;
}

// Encodes with the standard alphabet and `=` padding, three bytes to four characters. "Ma" is 77
// and 97, whose 16 bits split into 19, 22 and, with two zero bits added, 4: "TWE=". Empty input
// gives empty text.
std::string base64_encode(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes begun: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 2 < size` because size is unsigned: `size - 2` would wrap to a huge number
    // for input of one byte or none.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would widen to a negative
        // number and set the bits of its neighbours.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    // One byte left over: its 8 bits fill one character and two bits of a second, and two `=` make
    // up the group.
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Strict about form: the length must be a multiple of four, no blanks or line breaks are accepted,
// and padding may stand only at the very end. Empty text decodes to an empty string, which differs
// from the nullopt of a refusal. commit uses it to check Secret data and list_view to read a
// continue token.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // An `=` counts as padding only in the last two places of the last group. Anywhere
            // else it falls to the lookup below, which knows no such character and refuses the
            // text.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
            } else {
                // Once padding has begun nothing but padding may follow, so "TQ=A" is refused.
                if (pad) return std::nullopt;
                v[j] = value(c);
                if (v[j] < 0) return std::nullopt;
            }
        }
        // Four values of 0 to 63 make 24 bits, and a padded place adds zeros. Each `=` then takes
        // one byte off the output: "TWE=" yields two bytes and "TQ==" yields one.
        unsigned n = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out += char(n >> 16 & 255);
        if (pad < 2) out += char(n >> 8 & 255);
        if (pad < 1) out += char(n & 255);
    }
    return out;
}

namespace {

// One engine for the whole process, seeded at first use. Making it is thread-safe by the
// language's rule for local statics, but each draw changes it without a lock, so draws must come
// from one thread at a time.
std::mt19937_64& rng() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// A version 4 UUID: its 122 random bits come from two draws of the generator.
std::string new_uid() {
    // The pattern has 30 `x` and one `y`, so 31 hex digits are wanted. `used / 16` takes the first
    // 16 from one word and the other 15 from the second, four bits at a time from the low end.
    std::uint64_t bits[2] = {rng()(), rng()()};
    std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    int used = 0;
    for (auto& c : s) {
        if (c != 'x' && c != 'y') continue;
        auto& word = bits[used++ / 16];
        unsigned v = word & 15;
        word >>= 4;
        // The `y` digit carries the UUID variant: its top two bits must be 10, so it comes out as
        // 8, 9, a or b. A draw of 7 becomes (7 & 3) | 8 = 11, written `b`.
        if (c == 'y') v = (v & 3) | 8;
        c = "0123456789abcdef"[v];
    }
    return s;
}

// Five characters for a generated name. The array's size counts its closing zero byte, so the last
// usable index is size - 2, here 26 for 27 letters and digits; `- 1` would now and then put a zero
// byte in a name.
std::string random_suffix() {
    static constexpr char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
    std::uniform_int_distribution<std::size_t> d(0, sizeof alphabet - 2);
    std::string s;
    for (int i = 0; i < 5; ++i) s += alphabet[d(rng())];
    return s;
}

// Wraps a single cause in the list that `invalid` takes, for checks that stop at the first problem
// they find.
ApiError invalid_one(const Kind& kind, std::string_view name, std::string reason, std::string message,
                     std::string field) {
    return invalid(kind.group, kind.kind, name,
                   json::array({field_cause(reason, field, std::move(message))}));
}

// The name of a new object: a DNS subdomain, or a single label for the kinds whose names become
// host names (namespaces, and services, whose names must also start with a letter).
std::optional<ApiError> name_error(const Kind& kind, std::string_view name) {
    // The special rules hold for the core group only. A custom kind that happens to be called
    // Service in a group of its own gets the ordinary subdomain rule.
    const bool core = kind.group.empty();
    if (auto problem = core && kind.kind == "Namespace" ? dns_label_problem(name)
                       : core && kind.kind == "Service" ? dns1035_label_problem(name)
                                                        : dns_subdomain_problem(name))
        return invalid_one(kind, name, "FieldValueInvalid", "Invalid value: " + value_text(name) + ": " + *problem,
                           "metadata.name");
    return std::nullopt;
}

// Looks a member up without failing: a value that is no object, or lacks the key, yields a shared
// null. That lets calls be nested, as in `member(meta(obj), "labels")`, and makes an absent member
// and an explicit null look alike. The reference points into `obj`, so it must not outlive it.
const json& member(const json& obj, std::string_view key) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

const json& meta(const json& obj) { return member(obj, "metadata"); }

// The member `key` of an object, put in as null when absent. operator[] makes the member's node
// (an allocation) before it looks, and frees it again when the member is there already; a write
// sets a dozen members that are.
json& slot(json& object, std::string_view key) {
    // `object` must already be a JSON object, since get_ref throws on any other type. The members
    // sit in a std::map, so the reference returned stays valid while other members are added or
    // removed, but not once the whole object is assigned anew.
    auto& members = object.get_ref<json::object_t&>();
    auto at = members.lower_bound(key);
    // lower_bound gives the first key not less than the one sought: either the member itself or
    // the one it belongs just before. The same position therefore serves as the insertion hint,
    // with no second search.
    if (at == members.end() || at->first != key) at = members.emplace_hint(at, key, nullptr);
    return at->second;
}

// Puts a text in a member, in place when it holds one already: an assignment builds a string
// of its own and frees the one there, and most writes give back the text that is there.
void set_text(json& member, std::string_view text) {
    if (member.is_string())
        member.get_ref<std::string&>().assign(text);
    else
        member = std::string(text);
}

// Takes out the member `key` when it is there. erase and find given a literal build a string of
// it first, or measure it again at every comparison; a commit takes out a dozen members.
void drop(json& object, std::string_view key) {
    auto& members = object.get_ref<json::object_t&>();
    if (const auto at = members.find(key); at != members.end()) members.erase(at);
}

// Returns a copy, empty when the member is absent or no text. Callers that compare the result, as
// patch does with resourceVersion, thus treat a removed member as the empty string.
std::string meta_string(const json& obj, std::string_view key) {
    const json& v = member(meta(obj), key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<json> parse_json(std::string_view body) {
    auto tree = read_tree(body);
    if (!tree) return std::nullopt;
    return std::move(*tree);
}

// What a manager of this write can own: status only through /status when the kind has the
// subresource, everything else only through the main resource.
FieldSet::Part owned_part(const Kind& kind, const std::string& subresource) {
    if (!kind.has_status) return FieldSet::Part::whole;
    return subresource == "status" ? FieldSet::Part::status : FieldSet::Part::all_but_status;
}

// The part of an applied object that this write may own (see owned_part).
json scoped(json obj, const Kind& kind, const std::string& subresource) {
    switch (owned_part(kind, subresource)) {
    case FieldSet::Part::whole: return obj;
    case FieldSet::Part::status: {
        // Through /status only the status of the applied body counts. Its labels, spec and even
        // its name are left out here, so they are neither merged nor recorded as owned.
        json s = json::object();
        if (obj.is_object() && obj.contains("status")) s["status"] = std::move(obj["status"]);
        return s;
    }
    case FieldSet::Part::all_but_status:
        // A status sent through the main resource is passed over without an error, and its sender
        // gets no ownership of it.
        if (obj.is_object()) obj.erase("status");
        return obj;
    }
    return obj;
}

// One manager's share of an object. Manager, operation and subresource together identify an entry,
// so one client has separate entries for applying and for updating. The API version and time only
// tell of its latest recorded write, and an empty subresource stands for the main resource.
struct Entry {
    std::string manager;
    std::string operation;
    std::string api_version;
    std::string time;
    std::string subresource;
    FieldSet fields;
};

// A stored object's entries, read from their text (see managed_fields); a tree of them, as a
// JSON patch works on (see with_managed_tree), is read member by member.
std::vector<Entry> read_entries(const json& obj) {
    std::vector<Entry> out;
    const json& managed = member(meta(obj), "managedFields");
    if (const auto text = kube::json_io::raw_json_text(managed)) {
        namespace dom = simdjson::dom;
        auto doc = kube::JsonDoc::parse(*text);
        dom::array items;
        // Text that does not parse, or is no list, counts as no entries at all. An apply then
        // takes its path for an object that nobody owns.
        if (!doc || kube::json_io::element_of(doc->root()).get(items) != simdjson::SUCCESS) return out;
        for (dom::element item : items) {
            dom::object members;
            if (item.get(members) != simdjson::SUCCESS) continue;
            Entry entry;
            for (auto [key, value] : members) {
                // The one member that is itself an object. The others are read as texts, and
                // members not named below, such as fieldsType, are passed over because
                // append_entry writes that one as a constant.
                if (key == "fieldsV1") {
                    entry.fields = FieldSet::from_fields_v1(value);
                    continue;
                }
                // simdjson hands out views into the parsed document. The assignments below copy
                // them into the entry's own strings, which is why the entries may outlive the
                // document.
                std::string_view v;
                if (value.get(v) != simdjson::SUCCESS) continue;
                if (key == "manager") entry.manager = v;
                else if (key == "operation") entry.operation = v;
                else if (key == "apiVersion") entry.api_version = v;
                else if (key == "time") entry.time = v;
                else if (key == "subresource") entry.subresource = v;
            }
            out.push_back(std::move(entry));
        }
        return out;
    }
    // Iterating a null runs no rounds, so an object without managedFields comes out with an empty
    // list here.
    for (const auto& e : managed) {
        if (!e.is_object()) continue;
        // Stored sets are raw text; any other value is read through its text.
        const json& fields = member(e, "fieldsV1");
        const auto raw = kube::json_io::raw_json_text(fields);
        Entry entry{e.value("manager", ""),
                    e.value("operation", ""),
                    e.value("apiVersion", ""),
                    e.value("time", ""),
                    e.value("subresource", ""),
                    FieldSet::from_fields_v1_text(raw ? *raw : kube::json_io::tree_text(fields))};
        out.push_back(std::move(entry));
    }
    return out;
}

// An entry of managedFields as its text: its members in their sorted order, as a tree of it is
// written.
void append_entry(std::string& out, const Entry& e, std::string_view fields_v1) {
    using kube::json_io::append_string;
    // `fields_v1` is spliced in as it is and must already be valid JSON text; the other values are
    // quoted and escaped. An entry for the main resource has no `subresource` member, rather than
    // an empty one.
    out += R"({"apiVersion":)";
    append_string(out, e.api_version);
    out += R"(,"fieldsType":"FieldsV1","fieldsV1":)";
    out += fields_v1;
    out += R"(,"manager":)";
    append_string(out, e.manager);
    out += R"(,"operation":)";
    append_string(out, e.operation);
    if (!e.subresource.empty()) {
        out += R"(,"subresource":)";
        append_string(out, e.subresource);
    }
    // Time has to stay the last member and keep exactly this spelling: without_times finds and
    // cuts it by the run `,"time":"`, and same_but_times relies on that to recognise a repeated
    // write.
    out += R"(,"time":)";
    append_string(out, e.time);
    out += '}';
}

// managedFields as the text of its list (`[` and `]` around the entries' texts), null for no
// entries. Kubernetes keeps a set as its text; here the whole list is: an object is written out
// at every answer and watch event and its entries are read again only by its next write, and as
// text they cost one block where a tree costs a dozen nodes and strings for each entry.
json managed_fields(std::string& text) {
    // Callers start the text with `[`, so a length of one means that no entry was added. The null
    // returned then makes commit leave managedFields out of the object altogether.
    if (text.size() <= 1) return nullptr;
    text += ']';
    return kube::json_io::raw_json(text);
}

// Entries whose set has become empty are left out, so a manager that has lost its last field
// disappears from the object. For that reason the comma depends on the text written so far and not
// on the index: with the first of three entries empty, the second is written without a comma
// before it.
json write_entries(const std::vector<Entry>& entries) {
    std::string text = "[";
    for (const auto& e : entries) {
        if (e.fields.empty()) continue;
        if (text.size() > 1) text += ',';
        append_entry(text, e, e.fields.to_fields_v1_text());
    }
    return managed_fields(text);
}

// managedFields when one writer is the first to own anything in an object: its entry alone.
// `plain`, when given, learns whether the object needs settling in a merge (FieldSet::text_of).
json first_entries(const Entry& writer, const json& object, const Kind& kind, FieldSet::Part part,
                   bool* plain = nullptr) {
    // The set is made straight as text, without building a FieldSet first. The text `{}` means the
    // writer set nothing that can be owned, and then it gets no entry.
    const std::string fields = FieldSet::text_of(object, kind, part, plain);
    std::string text = "[";
    if (fields != "{}") append_entry(text, writer, fields);
    return managed_fields(text);
}

// The object with its managedFields as the tree a JSON patch reads and tests.
json with_managed_tree(const json& object) {
    // Works on a copy because the stored tree is shared with events and answers. The tree form is
    // only for the patch to look at: patch erases managedFields from the result, and commit builds
    // the list again from the stored object.
    json copy = object;
    if (const auto md = copy.find(std::string_view("metadata")); md != copy.end() && md->is_object())
        if (const auto f = md->find(std::string_view("managedFields")); f != md->end()) *f = managed_fields_tree(*f);
    return copy;
}

// Finds the entry by its three identifying texts or appends an empty one. Appending may move the
// whole vector, so pointers and references to entries taken earlier must not be used after this
// call.
Entry& entry_for(std::vector<Entry>& entries, const std::string& manager, const std::string& operation,
                 const std::string& subresource) {
    for (auto& e : entries)
        if (e.manager == manager && e.operation == operation && e.subresource == subresource) return e;
    entries.push_back(Entry{manager, operation, "", "", subresource, {}});
    return entries.back();
}

// Records a non-apply write: the writer takes every field it set or changed, other managers
// lose those fields, and removed fields leave every set.
// Paths of the owned part resolve the same in the whole objects, so neither is copied.
void track_update(std::vector<Entry>& entries, const json& b, const json& a, const Kind& kind,
                  const WriteOptions& options) {
    const FieldSet::Part part = owned_part(kind, options.subresource);
    // The two sets list the owned paths before and after the write. Comparing them gives three
    // lists: leaves that are new or have another value, inner paths that are new, and paths that
    // are gone. With replicas going from 1 to 3 and a new `paused`, both are changed leaves, while
    // the surrounding `spec` was there before and is claimed by nobody.
    FieldSet before_set = FieldSet::of_object(b, kind, part);
    FieldSet after_set = FieldSet::of_object(a, kind, part);
    std::vector<FieldPath> changed;
    std::vector<FieldPath> claimed;
    auto leaf_list = after_set.leaves();
    std::set<FieldPath> leaves(leaf_list.begin(), leaf_list.end());
    for (const auto& p : after_set.members()) {
        const json* old_value = resolve(b, p);
        if (leaves.contains(p)) {
            if (!old_value || *old_value != *resolve(a, p)) changed.push_back(p);
        } else if (!old_value) {
            // A container that did not exist before goes to the writer. One that did exist stays
            // with its owners, even when something inside it changed.
            claimed.push_back(p);
        }
    }
    std::vector<FieldPath> removed;
    for (const auto& p : before_set.members())
        if (!resolve(a, p)) removed.push_back(p);
    // Leaves every entry as it was, its time included, when the write touched no field that can be
    // owned.
    if (changed.empty() && claimed.empty() && removed.empty()) return;
    std::string manager = options.field_manager.empty() ? "unknown" : options.field_manager;
    for (auto& e : entries) {
        // A field that no longer exists leaves every set, the writer's own too, whereas a changed
        // field leaves only the sets of others.
        for (const auto& p : removed) e.fields.erase(p);
        // Only this client's Update entry through the same subresource counts as its own. If it
        // applied a field earlier and now updates it to another value, its Apply entry loses the
        // field like any other manager's.
        bool mine = e.manager == manager && e.operation == "Update" && e.subresource == options.subresource;
        if (!mine)
            for (const auto& p : changed)
                if (e.fields.contains(p)) e.fields.erase(p);
    }
    // When the write only removed fields, this may add an entry with an empty set; write_entries
    // leaves that out again.
    Entry& mine = entry_for(entries, manager, "Update", options.subresource);
    for (const auto& p : changed) mine.fields.insert(p);
    for (const auto& p : claimed) mine.fields.insert(p);
    mine.api_version = options.api_version;
    mine.time = now_rfc3339();
}

// With fieldValidation=Strict a dropped field is an error (400), as kubectl's default asks.
std::optional<ApiError> prune_custom(json& obj, const Kind& kind, const WriteOptions& options) {
    // Built-in kinds, and custom ones without checks, pass untouched. Otherwise unknown fields are
    // taken out of `obj` in place, and the caller goes on with the reduced object unless
    // validation is Strict.
    if (!kind.custom || !kind.checks) return std::nullopt;
    const std::vector<std::string> dropped = prune_unknown(*kind.checks, obj);
    if (dropped.empty() || options.field_validation != "Strict") return std::nullopt;
    // Every dropped field is named in one message. For fields a and b it ends in `unknown field
    // "a", unknown field "b"`.
    std::string message = "strict decoding error: ";
    for (std::size_t i = 0; i < dropped.size(); ++i)
        message += (i ? ", " : "") + std::string("unknown field \"") + dropped[i] + "\"";
    return bad_request(message);
}

// The text of a stored list of entries with every entry's time left out. The list's writer puts
// `,"time":"<time>"` last in each entry, and nowhere else can that run stand unescaped: member
// names are those of an entry, and texts and the set's names are JSON strings.
std::string without_times(std::string_view text) {
    // Copies the stretches between time members and skips the members themselves, so
    // `[{"manager":"m","time":"T"}]` becomes `[{"manager":"m"}]`. Two lists whose entries differ
    // only in their times thereby give the same text.
    constexpr std::string_view mark = R"(,"time":")";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
        const void* found = ::memmem(text.data() + at, text.size() - at, mark.data(), mark.size());
        if (!found) break;
        const std::size_t t = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        out.append(text.substr(at, t - at));
        // Starts at the first character of the time's value and walks to its closing quote. A
        // backslash moves on by two, so an escaped quote does not end the value.
        std::size_t i = t + mark.size();
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // Continues after the closing quote. The min keeps the position inside the text if the
        // value is cut off before its quote, so the substr below cannot throw.
        at = std::min(i + 1, text.size());
    }
    out.append(text.substr(at));
    return out;
}

// Equal apart from resourceVersion and managedFields times: such a write stores nothing.
bool same_but_times(const json& a, const json& b) {
    // Equal member counts, together with every key of `a` being found in `b`, prove that both have
    // the same keys, so one walk over `a` is enough.
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return a == b;
    for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end()) return false;
        if (it.key() != "metadata") {
            if (*it != *other) return false;
            continue;
        }
        const json& ma = *it;
        const json& mb = *other;
        if (!ma.is_object() || !mb.is_object()) return ma == mb;
        // resourceVersion is passed over altogether; managedFields is only put off and compared
        // further down without its times.
        auto skip = [](const std::string& k) { return k == "resourceVersion" || k == "managedFields"; };
        // Skipped members may be present on one side only, so the ones that count are numbered
        // apart. If `a` has labels and a resourceVersion and `b` has labels and annotations, the
        // walk over `a` finds no difference, but 1 against 2 does.
        std::size_t na = 0, nb = 0;
        for (auto m = ma.begin(); m != ma.end(); ++m) {
            if (skip(m.key())) continue;
            ++na;
            auto o = mb.find(m.key());
            if (o == mb.end() || *m != *o) return false;
        }
        for (auto m = mb.begin(); m != mb.end(); ++m)
            if (!skip(m.key())) ++nb;
        if (na != nb) return false;
        // Stored lists are text, each entry's time its last member: alike but for their times
        // when their texts are with the times left out.
        const auto ta = kube::json_io::raw_json_text(member(ma, "managedFields"));
        const auto tb = kube::json_io::raw_json_text(member(mb, "managedFields"));
        if (ta && tb) {
            if (without_times(*ta) != without_times(*tb)) return false;
            continue;
        }
        // Reached when at least one list is not raw text. Both are brought to trees so that they
        // can be compared entry by entry, in order; an absent list is null and has size 0.
        const auto tree_of = [](const json& managed) {
            const auto text = kube::json_io::raw_json_text(managed);
            if (!text) return managed;
            auto tree = read_tree(*text);
            return tree ? std::move(*tree) : managed;
        };
        const json fa = tree_of(member(ma, "managedFields"));
        const json fb = tree_of(member(mb, "managedFields"));
        if (fa.size() != fb.size()) return false;
        for (std::size_t i = 0; i < fa.size(); ++i) {
            if (!fa[i].is_object() || !fb[i].is_object() || fa[i].size() != fb[i].size()) return false;
            for (auto f = fa[i].begin(); f != fa[i].end(); ++f) {
                if (f.key() == "time") continue;
                auto o = fb[i].find(f.key());
                if (o == fb[i].end() || *f != *o) return false;
            }
        }
    }
    return true;
}

// Whether two objects ask for the same: every top-level member but identity, metadata and status
// (compared in place; these objects are large and this runs on every write).
bool same_spec(const json& a, const json& b, const Kind& kind) {
    // For a kind without the status subresource, status is an ordinary member, and a change to it
    // counts as a change of what is asked for.
    const auto counts = [&kind](std::string_view key) {
        return key != "metadata" && key != "apiVersion" && key != "kind" && !(kind.has_status && key == "status");
    };
    std::size_t na = 0;
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (!counts(it.key())) continue;
        ++na;
        auto other = b.find(it.key());
        if (other == b.end() || *other != *it) return false;
    }
    // The first walk cannot see a member that only `b` has. The count finds it: with `spec` in
    // both and one more member in `b`, 1 differs from 2.
    std::size_t nb = 0;
    for (auto it = b.begin(); it != b.end(); ++it)
        if (counts(it.key())) ++nb;
    return na == nb;
}

// An absent, null or ill-typed list reads as an empty array, so callers can loop over it and test
// it for emptiness without a check of their own.
json finalizers_of(const json& obj) {
    const json& f = member(meta(obj), "finalizers");
    return f.is_array() ? f : json::array();
}

// Both members must be absent or texts, since `value` throws on another type; check_type makes
// sure of that before calling. The part about the kind is added only when the kind itself differs.
ApiError body_kind_mismatch(const Kind& kind, const json& body, std::string_view api_version) {
    return bad_request("the API version in the data (" + body.value("apiVersion", std::string()) +
                       ") does not match the expected API version (" + std::string(api_version) + ")" +
                       (body.value("kind", std::string()) != kind.kind
                            ? std::string(" or kind (") + body.value("kind", std::string()) + " is not " + kind.kind + ")"
                            : std::string()));
}

// Body apiVersion and kind must name the endpoint's kind (apiVersion at any served version).
std::optional<ApiError> check_type(const Kind& kind, const json& body, std::string_view api_version) {
    if (!body.is_object()) return bad_request("the body of the request must be a JSON object");
    const json& av = member(body, "apiVersion");
    const json& k = member(body, "kind");
    if (!av.is_string() || !k.is_string()) {
        // A body that names neither passes, and commit writes both from the request. A body that
        // names just one is refused below.
        if (av.is_null() && k.is_null()) return std::nullopt;  // filled in from the path
        return bad_request("apiVersion and kind must be strings");
    }
    // Read where they lie, as split_api_version splits them: a body's texts are not copied.
    const std::string_view api = av.get_ref<const std::string&>();
    const auto slash = api.find('/');
    // "apps/v1" splits into group "apps" and version "v1". "v1" alone has no slash and means the
    // core group, whose name is empty.
    const std::string_view g = slash == std::string_view::npos ? std::string_view{} : api.substr(0, slash);
    const std::string_view v = slash == std::string_view::npos ? api : api.substr(slash + 1);
    // Any version the kind serves is accepted, not only the one in the request's path. commit
    // later sets the object's apiVersion to the request's.
    if (g != kind.group || !kind.serves(v) || k.get_ref<const std::string&>() != kind.kind)
        return body_kind_mismatch(kind, body, api_version);
    return std::nullopt;
}

// The members of metadata the server reads as text or whole numbers: another type is refused,
// as a server's decoder refuses it, and null is taken out, as the decoder reads it as absent.
std::optional<ApiError> settle_metadata_types(json& body) {
    // Must run before code that reads these members with `value`, which throws when a member has
    // another type than its default. A body or metadata that is no object is left for the caller
    // to deal with.
    if (!body.is_object()) return std::nullopt;
    auto md = body.find("metadata");
    if (md == body.end() || !md->is_object()) return std::nullopt;
    // In the order a refusal names the first of them.
    struct Typed {
        std::string_view key;
        bool integer;
    };
    static constexpr Typed typed[] = {{"name", false},
                                      {"generateName", false},
                                      {"namespace", false},
                                      {"uid", false},
                                      {"resourceVersion", false},
                                      {"creationTimestamp", false},
                                      {"deletionTimestamp", false},
                                      {"selfLink", false},
                                      {"generation", true},
                                      {"deletionGracePeriodSeconds", true}};
    // One walk over the members rather than a lookup for each key.
    std::size_t misfit = std::size(typed);
    auto& members = md->get_ref<json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
        const auto t = std::find_if(std::begin(typed), std::end(typed), [&](const Typed& each) { return each.key == it->first; });
        if (t == std::end(typed)) {
            ++it;
            continue;
        }
        if (it->second.is_null()) {
            // erase returns the following member, so the loop must not advance by itself here.
            it = members.erase(it);
            continue;
        }
        // Only JSON integers pass as whole numbers: 1.0 is a floating-point value to the parser
        // and is refused.
        if (!(t->integer ? it->second.is_number_integer() : it->second.is_string()))
            misfit = std::min(misfit, static_cast<std::size_t>(t - std::begin(typed)));
        ++it;
    }
    if (misfit == std::size(typed)) return std::nullopt;
    return bad_request("metadata." + std::string(typed[misfit].key) +
                       (typed[misfit].integer ? " must be an integer" : " must be a string"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events and watches

std::string watch_line(std::string_view type, const json& object) {
    // One watch event as one line of JSON, ended by a line break. Written::body_text cuts the
    // object out again by this exact framing, so the two must change together. `type` is written
    // without escaping and must hold no quote.
    std::string line;
    // Objects run to a few kilobytes: grown from nothing, the text was copied over eight times.
    line.reserve(4096);
    line += R"({"type":")";
    line += type;
    line += R"(","object":)";
    kube::json_io::append_tree(line, object);
    line += "}\n";
    return line;
}

std::shared_ptr<const std::string> WatchEvent::line() const {
    // Built at the first call and then shared, so many watchers of one event cost one
    // serialization. The cached pointer is set from a const method without a lock, so an event's
    // line must be asked for from one thread at a time.
    if (!line_) line_ = std::make_shared<const std::string>(watch_line(type, *object));
    return line_;
}

std::optional<std::string_view> Written::body_text() const {
    // There is no line for dry runs, for writes that changed nothing and for the delete of a
    // custom resource, whose answer is not the object in the event. The view points into the line
    // and is good only as long as the line is held.
    if (!event_line) return std::nullopt;
    // `{"type":"<TYPE>","object":<text>}\n`: no type holds a quote.
    constexpr std::string_view member = R"(","object":)";
    const std::string_view line(*event_line);
    const auto at = line.find(member);
    if (at == std::string_view::npos || line.size() < at + member.size() + 2) return std::nullopt;
    // For `{"type":"ADDED","object":{"a":1}}` and its line break, 34 characters, the separator is
    // at 14 and is 11 long, so the object starts at 25. Taking off the closing brace and the line
    // break leaves 34 - 25 - 2 = 7 characters, `{"a":1}`.
    const auto start = at + member.size();
    return line.substr(start, line.size() - start - 2);
}

// Answers the type under which this watcher should see the event, or nothing if it should not see
// it. With a label selector an object can enter or leave the watcher's view while it merely
// changes, so the type told may differ from the event's own.
std::optional<std::string> WatchFilter::view(const WatchEvent& event) const {
    if (event.kind_key != kind_key) return std::nullopt;
    if (!namespace_name.empty() && event.namespace_name != namespace_name) return std::nullopt;
    // Namespace and name stay the same for an object's whole life, so unlike labels they need no
    // comparison of before and after.
    if (!fields.matches(event.namespace_name, event.name)) return std::nullopt;
    if (labels.empty()) return event.type;
    bool now = labels.matches(member(meta(*event.object), "labels"));
    if (event.type == "ADDED") return now ? std::optional<std::string>("ADDED") : std::nullopt;
    bool before = labels.matches(event.old_labels);
    // A deletion is judged by the labels from before it, because the watcher knows the object only
    // if those matched.
    if (event.type == "DELETED") return before ? std::optional<std::string>("DELETED") : std::nullopt;
    if (now && before) return event.type;
    // With the selector app=a, an object relabelled from b to a is told as ADDED, and one
    // relabelled from a to b as DELETED. Without this a watcher would keep an object that its
    // selector no longer covers.
    if (now) return std::string("ADDED");
    if (before) return std::string("DELETED");
    return std::nullopt;
}

std::shared_ptr<const std::string> Store::emit(std::string type, const Kind& kind, std::string_view ns,
                                               std::string_view name, std::shared_ptr<const json> object,
                                               json old_labels) {
    // The caller must have raised revision_, written that number into the object and changed the
    // store already: the event takes its version from revision_, and a listener that reads the
    // store should find the new state.
    auto event = std::make_shared<WatchEvent>();
    event->type = std::move(type);
    event->kind_key = lookup_key(kind.group, kind.plural);
    // A stored object's metadata names what its path named (commit puts them there): taken from
    // the path, not looked up in the object again.
    event->namespace_name = kind.namespaced ? ns : std::string_view{};
    event->name = name;
    event->resource_version = revision_;
    event->object = std::move(object);
    event->old_labels = std::move(old_labels);
    history_.push_back(event);
    // The floor is the version of the newest event dropped. A watch from exactly that version is
    // still whole, because everything after it is in the history.
    while (history_.size() > options_.history_limit) {
        history_floor_ = history_.front()->resource_version;
        history_.pop_front();
    }
    // A listener may unsubscribe (itself or others) while hearing the event.
    std::vector<std::uint64_t> ids;
    // Only the ids are copied, and each is looked up again before its call, so a listener removed
    // meanwhile is skipped. One that subscribes meanwhile does not hear this event.
    for (const auto& [id, l] : listeners_) ids.push_back(id);
    for (auto id : ids) {
        auto it = listeners_.find(id);
        if (it != listeners_.end()) it->second(event);
    }
    // The text stays with the watchers that queued it and with the write's answer; kept in the
    // history it would hold a second copy of every object written, in memory touched once.
    auto line = event->line();
    event->forget_line();
    return line;
}

std::expected<Store::Opened, ApiError> Store::open_watch(const WatchFilter& filter, std::optional<std::uint64_t> from,
                                                         Listener listener) {
    // Without a version, or from 0, the watcher first gets the present objects as ADDED events;
    // from any other version it gets the kept events after that one. Both go through the filter,
    // and the listener is registered only when nothing can fail any more, so a refusal leaves no
    // subscription behind.
    Opened opened;
    if (!from || *from == 0) {
        auto kind = registry_.find_key(filter.kind_key);
        // A kind that is unknown or has no objects yields no first events, but the watch is still
        // opened and hears of objects made later.
        auto it = objects_.find(filter.kind_key);
        if (kind && it != objects_.end()) {
            auto add = [&](const NameMap& names) {
                for (const auto& [name, obj] : names) {
                    auto e = std::make_shared<WatchEvent>();
                    e->type = "ADDED";
                    e->kind_key = filter.kind_key;
                    e->namespace_name = meta_string(*obj, "namespace");
                    e->name = name;
                    // Relies on every stored object having a numeric resourceVersion, which commit
                    // and remove write; stoull would throw on an empty text.
                    e->resource_version = std::stoull(meta_string(*obj, "resourceVersion"));
                    e->object = obj;
                    if (auto type = filter.view(*e)) opened.initial.emplace_back(*type, e);
                }
            };
            if (!filter.namespace_name.empty()) {
                auto ns = it->second.by_namespace.find(filter.namespace_name);
                if (ns != it->second.by_namespace.end()) add(ns->second);
            } else {
                for (const auto& [ns, names] : it->second.by_namespace) add(names);
            }
        }
    } else {
        // With a floor of 10, a watch from 10 can be served by the events from 11 on. One from 9
        // has missed event 10 and is refused with "too old resource version: 9 (11)".
        if (*from < history_floor_)
            return std::unexpected(expired("too old resource version: " + std::to_string(*from) + " (" +
                                           std::to_string(history_floor_ + 1) + ")"));
        // History is ordered by resourceVersion: find the first newer event by bisection.
        auto first = std::upper_bound(history_.begin(), history_.end(), *from,
                                      [](std::uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
        for (auto it = first; it != history_.end(); ++it)
            if (auto type = filter.view(**it)) opened.initial.emplace_back(*type, *it);
    }
    // Gathering the events and subscribing happen in one call that hands control to nobody in
    // between, so on one thread no write can slip in and be missed.
    opened.subscription = next_subscription_++;
    listeners_.emplace(opened.subscription, std::move(listener));
    return opened;
}

void Store::unsubscribe(std::uint64_t subscription) { listeners_.erase(subscription); }

// ---------------------------------------------------------------------------------------------
// Reading

Store::Store(Registry& registry, StoreOptions options) : registry_(registry), options_(options) {
    bootstrap_namespaces();
}

void Store::bootstrap_namespaces() {
    // The registry must already know the namespaces kind when a Store is made, because the result
    // is used without a check.
    auto ns_kind = registry_.find("", "v1", "namespaces");
    for (const char* name : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
        json body = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
        (void)create(*ns_kind, "", body, WriteOptions{"v1", "kube-local", "", false, ""});
    }
}

// The shared pointer keeps the object alive past a later write, unlike the raw one from find.
// Cluster-wide objects are filed under the empty namespace, whatever `ns` the caller passes; put
// and erase use the same rule.
std::shared_ptr<const json> Store::stored(const Kind& kind, std::string_view ns, std::string_view name) const {
    auto k = objects_.find(lookup_key(kind.group, kind.plural));
    if (k == objects_.end()) return nullptr;
    auto n = k->second.by_namespace.find(kind.namespaced ? ns : std::string_view{});
    if (n == k->second.by_namespace.end()) return nullptr;
    auto o = n->second.find(name);
    return o == n->second.end() ? nullptr : o->second;
}

// What find gives for the namespace `name` under the namespaces' kind, without looking the kind
// up: nearly every new object goes into a namespace that is there.
bool Store::namespace_stored(std::string_view name) const {
    const auto k = objects_.find(lookup_key("", "namespaces"));
    if (k == objects_.end()) return false;
    const auto n = k->second.by_namespace.find(std::string_view{});
    return n != k->second.by_namespace.end() && n->second.contains(name);
}

// The pointer lasts only until this object is next replaced or erased. Code that needs the object
// after put or erase must copy what it wants beforehand or use `stored`.
const json* Store::find(const Kind& kind, std::string_view ns, std::string_view name) const {
    return stored(kind, ns, name).get();  // the store keeps its own reference
}

// Read from a counter that put and erase keep in step with the maps, so it costs no walk over the
// namespaces.
std::size_t Store::count(const Kind& kind) const {
    auto k = objects_.find(lookup_key(kind.group, kind.plural));
    return k == objects_.end() ? 0 : k->second.count;
}

std::expected<json, ApiError> Store::get(const Kind& kind, std::string_view ns, std::string_view name) const {
    const json* obj = find(kind, ns, name);
    if (!obj) return std::unexpected(not_found(kind.group, kind.plural, name));
    return *obj;
}

std::expected<Store::ListView, ApiError> Store::list_view(const Kind& kind, const ListQuery& query) const {
    // Objects come ordered by namespace, then by name. The continue token holds the key of the
    // last object given, and the next page starts strictly after that key, so paging goes on even
    // if that object has since been deleted. Pages read the store as it is at each call and not as
    // it was at the first. A limit of 0 means no limit.
    ListView view;
    std::string after_ns;
    std::string after_name;
    if (!query.continue_token.empty()) {
        auto decoded = base64_decode(query.continue_token);
        // A token that is not base64 and one without the separator both end up as npos, and so get
        // the same refusal.
        auto sep = decoded ? decoded->find('\x1f') : std::string::npos;
        if (sep == std::string::npos)
            return std::unexpected(bad_request("continue key is not valid: " + query.continue_token));
        after_ns = decoded->substr(0, sep);
        after_name = decoded->substr(sep + 1);
    }
    bool full = false;
    std::string last_key;
    // The objects after a full page are counted when every object counts (no selector).
    const bool counting = query.limit && query.labels.empty() && query.fields.empty();
    std::size_t after = 0;
    auto k = objects_.find(lookup_key(kind.group, kind.plural));
    if (k != objects_.end()) {
        const std::string* pinned = query.fields.pinned_name();
        auto visit = [&](const std::string& ns, const NameMap& names) {
            auto start = names.begin();
            if (!query.continue_token.empty()) {
                // Namespaces before the token's were finished on earlier pages. The token's own is
                // taken up after the last name given, and later ones are read from their
                // beginning.
                if (ns < after_ns) return;
                if (ns == after_ns) start = names.upper_bound(after_name);
            }
            auto stop = names.end();
            if (pinned) {
                // One name: a lookup, not a scan.
                auto it = names.find(*pinned);
                // The pinned name counts only if it lies at or after the place where this page
                // starts; otherwise an earlier page has already dealt with it.
                if (it == names.end() || (start != names.begin() && it->first < start->first) ||
                    (start == names.end()))
                    return;
                start = it;
                stop = std::next(it);
            }
            for (auto it = start; it != stop; ++it) {
                const json& obj = *it->second;
                if (!query.fields.matches(ns, it->first)) continue;
                if (!query.labels.matches(member(meta(obj), "labels"))) continue;
                // Tested only when one more match has turned up, so `full` means that something is
                // left. With a limit of 2 and exactly two matches there is no continue token.
                if (query.limit && view.items.size() == query.limit) {
                    full = true;
                    // Counts the object at hand and the rest of its namespace; the loop below adds
                    // the later namespaces whole. With a limit of 2, three objects in the first
                    // namespace and four in the second, that is 1 + 4 = 5 remaining.
                    if (counting) after += static_cast<std::size_t>(std::distance(it, stop));
                    return;
                }
                view.items.push_back(it->second);
                last_key = ns + '\x1f' + it->first;
            }
        };
        if (kind.namespaced && !query.namespace_name.empty()) {
            auto n = k->second.by_namespace.find(query.namespace_name);
            if (n != k->second.by_namespace.end()) visit(n->first, n->second);
        } else {
            for (const auto& [ns, names] : k->second.by_namespace) {
                if (full) {
                    if (!counting) break;
                    after += names.size();
                    continue;
                }
                visit(ns, names);
            }
        }
    }
    // The store's present revision, not that of the newest item, so a watch started from it
    // continues exactly where this list ends.
    view.resource_version = std::to_string(revision_);
    if (full) {
        view.continue_token = base64_encode(last_key);
        if (counting) view.remaining = after;
    }
    return view;
}

std::expected<json, ApiError> Store::list(const Kind& kind, std::string_view version, const ListQuery& query) const {
    auto view = list_view(kind, query);
    if (!view) return std::unexpected(view.error());
    auto api_version = kind.api_version(version);
    json items = json::array();
    for (const auto& item : view->items) {
        items.push_back(*item);
        // A stored object carries the version of its last write. Each copy is set to the version
        // asked for, so that all items agree with the list's own apiVersion.
        items.back()["apiVersion"] = api_version;
    }
    json list_meta = {{"resourceVersion", view->resource_version}};
    if (!view->continue_token.empty()) list_meta["continue"] = view->continue_token;
    if (view->remaining) list_meta["remainingItemCount"] = *view->remaining;
    json out = json::object();
    out["kind"] = kind.list_kind;
    out["apiVersion"] = api_version;
    out["metadata"] = std::move(list_meta);
    out["items"] = std::move(items);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

void Store::put(const Kind& kind, std::string_view ns, std::string_view name, std::shared_ptr<const json> object) {
    // Looks up by a key made for searching and builds the owned key only for the first object of a
    // kind. Replacing an object releases the store's hold on the one before, which ends the life
    // of raw pointers to it unless someone else shares it.
    auto found = objects_.find(lookup_key(kind.group, kind.plural));
    auto& objs = found != objects_.end() ? found->second : objects_[kind.key()];
    auto& names = objs.by_namespace[std::string(kind.namespaced ? ns : std::string_view{})];
    auto [it, inserted] = names.insert_or_assign(std::string(name), std::move(object));
    // Only a new name raises the count; replacing an object leaves it alone.
    if (inserted) ++objs.count;
}

void Store::erase(const Kind& kind, std::string_view ns, std::string_view name) {
    auto k = objects_.find(lookup_key(kind.group, kind.plural));
    if (k == objects_.end()) return;
    auto n = k->second.by_namespace.find(kind.namespaced ? ns : std::string_view{});
    if (n == k->second.by_namespace.end()) return;
    if (n->second.erase(std::string(name))) --k->second.count;
    // Empty namespaces are taken out of the map, so list_view does not walk over them. The kind's
    // own entry stays, with a count of 0.
    if (n->second.empty()) k->second.by_namespace.erase(n);
}

void Store::drop_kind(const Kind& kind) {
    auto k = objects_.find(lookup_key(kind.group, kind.plural));
    if (k == objects_.end()) return;
    // The objects are moved out and the kind's entry is erased before anyone is told, so a
    // listener that reads the store finds none of them, and its own writes cannot disturb this
    // loop.
    auto objs = std::move(k->second);
    objects_.erase(k);
    for (auto& [ns, names] : objs.by_namespace)
        for (auto& [name, stored] : names) {
            // Each object gets a revision of its own. Replay finds its place by version, so two
            // events with the same number could not be told apart by a watcher that resumes
            // between them.
            ++revision_;
            json obj = *stored;
            obj["metadata"]["resourceVersion"] = std::to_string(revision_);
            json labels = member(meta(obj), "labels");
            emit("DELETED", kind, ns, name, std::make_shared<const json>(std::move(obj)), std::move(labels));
        }
}

std::expected<Written, ApiError> Store::commit(const Kind& kind, std::string_view ns, std::string_view name,
                                               const json* old, json next, const WriteOptions& options,
                                               json* apply_entries) {
    // The last stretch of every create, update and apply. `old` is the stored object or null for a
    // create, `next` is the complete object wanted, and a non-null `apply_entries` marks an apply
    // whose ownership is already worked out. Checks, defaults and server-kept fields come first;
    // the revision is raised only when nothing can refuse the write any more.
    if (!next.is_object()) return std::unexpected(bad_request("the object must be a JSON object"));
    set_text(slot(next, "apiVersion"), options.api_version);
    set_text(slot(next, "kind"), kind.kind);
    json& m = slot(next, "metadata");
    if (!m.is_object()) m = json::object();
    set_text(slot(m, "name"), name);
    // The path names the namespace; an object that names another is refused, never moved
    // over in silence (creates and applies check it before they get here).
    if (const json& given = member(m, "namespace");
        kind.namespaced && given.is_string() && !given.get_ref<const std::string&>().empty() && given != ns)
        return std::unexpected(
            bad_request("the namespace of the provided object does not match the namespace sent on the request"));
    // A cluster-wide object has no namespace, so one given in the body is removed and not refused.
    if (kind.namespaced)
        set_text(slot(m, "namespace"), ns);
    else
        drop(m, "namespace");

    // Only a create looks for its namespace; a write to an existing object goes ahead without it.
    if (!old && kind.namespaced && !namespace_stored(ns)) {
        auto ns_kind = registry_.find("", "v1", "namespaces");
        if (!find(*ns_kind, "", ns)) {
            if (!options_.create_namespaces) return std::unexpected(not_found("", "namespaces", ns));
            json body = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", std::string(ns)}}}};
            // A namespace that cannot be made (its name is no DNS label) holds nothing.
            if (!options.dry_run) {
                // Calls back into create and commit, but only one level deep: a Namespace is not
                // namespaced itself, so the inner commit does not come here. A dry run makes no
                // namespace and goes on checking the object.
                auto made = create(*ns_kind, "", body, WriteOptions{"v1", "kube-local", "", false, ""});
                if (!made) return std::unexpected(made.error());
            }
        }
    }

    // Status subresource isolation. An apply has changed only the part its write may own (see
    // scoped), and on the stored object, so there is nothing to isolate.
    if (kind.has_status && !apply_entries) {
        // A status write takes the status from the body and all the rest from the stored object,
        // so changes to spec or labels sent along have no effect. `old` must be set here: replace,
        // patch and apply refuse a status write to an object that does not exist.
        if (options.subresource == "status") {
            json status = next.contains("status") ? next["status"] : json(nullptr);
            next = *old;
            next["apiVersion"] = options.api_version;
            if (status.is_null())
                drop(next, "status");
            else
                next["status"] = std::move(status);
        } else if (old && old->contains("status")) {
            // A write through the main resource keeps the stored status whatever the body says. On
            // a create there is none to keep, so a status sent along is dropped.
            next["status"] = (*old)["status"];
        } else {
            drop(next, "status");
        }
    }
    // Fetched anew because a status write has assigned `next` as a whole, after which the earlier
    // reference `m` no longer points at anything.
    json& md = slot(next, "metadata");

    // Kind rules.
    if (kind.group.empty() && kind.kind == "Secret") {
        // stringData is only a way of writing: its texts are encoded into data, replacing equal
        // keys there, and the member is removed. `{"k":"Ma"}` ends up as data.k = "TWE=". It
        // happens before ownership is worked out, so an updating writer comes to own the data keys
        // and not stringData.
        if (next.contains("stringData")) {
            if (!next["stringData"].is_object())
                return std::unexpected(bad_request("Secret.stringData must be an object of strings"));
            for (const auto& [key, value] : next["stringData"].items()) {
                if (!value.is_string())
                    return std::unexpected(bad_request("Secret.stringData[" + key + "] must be a string"));
                next["data"][key] = base64_encode(value.get<std::string>());
            }
            next.erase("stringData");
        }
        if (next.contains("data")) {
            if (!next["data"].is_object()) return std::unexpected(bad_request("Secret.data must be an object"));
            // Decoding serves only as a check. The text is stored as it was sent.
            for (const auto& [key, value] : next["data"].items())
                if (!value.is_string() || !base64_decode(value.get<std::string>()))
                    return std::unexpected(bad_request("Secret.data[" + key + "]: illegal base64 data"));
        }
        if (!next.contains("type")) next["type"] = "Opaque";
    }
    if (auto e = check_object_meta(kind.group, kind.kind, name, md)) return std::unexpected(*e);
    if (auto e = check_kind(kind.group, kind.kind, name, next)) return std::unexpected(*e);
    // Comes after the status isolation above, which would otherwise remove this phase from a new
    // namespace again.
    if (kind.group.empty() && kind.kind == "Namespace" && !next.contains("status"))
        next["status"] = {{"phase", "Active"}};
    if (kind.group == "apiextensions.k8s.io" && kind.kind == "CustomResourceDefinition") {
        // The definition is turned into a kind here only to see whether that works; the registry
        // learns of it at the end, once the object is stored.
        auto defined = kind_from_crd(next);
        if (!defined)
            return std::unexpected(invalid_one(kind, name, "FieldValueInvalid", defined.error(), "spec"));
        json cond = json::array();
        for (const char* type : {"NamesAccepted", "Established"})
            cond.push_back({{"type", type},
                            {"status", "True"},
                            {"reason", type == std::string("Established") ? "InitialNamesAccepted" : "NoConflicts"},
                            {"message", type == std::string("Established") ? "the initial names have been accepted"
                                                                          : "no conflicts found"},
                            {"lastTransitionTime", now_rfc3339()}});
        // Conditions that are already there are kept. Writing them anew would change their
        // lastTransitionTime, and a repeated write would then count as a change.
        if (!next.contains("status") || !next["status"].contains("conditions"))
            next["status"] = {{"conditions", cond}, {"acceptedNames", next["spec"]["names"]}, {"storedVersions", json::array()}};
    }
    // An apply's object is the stored one (pruned when it was written) with the pruned
    // configuration merged in.
    if (!apply_entries)
        if (auto e = prune_custom(next, kind, options)) return std::unexpected(*e);
    if (kind.checks) {
        // Defaults go in before the schema check, which therefore judges the object as it would be
        // stored. They also precede the ownership step: a creating or updating writer comes to own
        // the defaulted fields, while an applier does not, since its set was taken from its own
        // configuration.
        apply_defaults(*kind.checks, next);
        if (auto e = check_schema(kind.group, kind.kind, name, *kind.checks, next)) return std::unexpected(*e);
    }

    // Server-kept metadata.
    if (old) {
        const json& om = meta(*old);
        // A uid is the object's for life. (The other server-kept fields are put back as they
        // were, as a real server does.)
        if (const json& uid = member(md, "uid");
            !uid.is_null() && !(uid.is_string() && uid.get_ref<const std::string&>().empty()) && uid != member(om, "uid"))
            return std::unexpected(invalid_one(kind, name, "FieldValueInvalid",
                                               "Invalid value: " + value_text(uid) + ": field is immutable", "metadata.uid"));
        // These fields are the server's. Whatever the body says, they return to their stored
        // values, and one the stored object lacks is removed: a body with generation 99 on an
        // object at 3 goes on with 3. A client therefore cannot mark an object as deleted by
        // writing deletionTimestamp.
        for (std::string_view key : {"uid", "creationTimestamp", "generation", "resourceVersion", "deletionTimestamp",
                                     "deletionGracePeriodSeconds"}) {
            if (const auto kept = om.find(key); kept != om.end()) {
                // Mostly what is there already: a copy of the stored object.
                if (json& here = slot(md, key); here != *kept) here = *kept;
            } else
                drop(md, key);
        }
        // While an object waits for deletion its finalizers may only shrink. From ["a","b"] a
        // write may go to ["b"], but ["b","c"] is refused and "c" is named.
        if (om.contains("deletionTimestamp")) {
            json before = finalizers_of(*old);
            json added = json::array();
            for (const auto& f : finalizers_of(next))
                if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
            if (!added.empty())
                return std::unexpected(invalid_one(
                    kind, name, "FieldValueForbidden",
                    "Forbidden: no new finalizers can be added if the object is being deleted, found new finalizers " +
                        value_text(added),
                    "metadata.finalizers"));
        }
    } else {
        // A create overwrites any uid and creation time in the body, and drops the fields that
        // belong to an object stored or deleted before.
        slot(md, "uid") = new_uid();
        slot(md, "creationTimestamp") = now_rfc3339();
        if (kind.tracks_generation) slot(md, "generation") = 1;
        for (std::string_view key : {"resourceVersion", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink"})
            drop(md, key);
    }
    // Empty finalizers and null lists are the same as none. Taking them out gives one form for
    // both, so that such a difference does not count as a change below.
    if (const auto f = md.find(std::string_view("finalizers")); f != md.end() && f->is_array() && f->empty()) md.erase(f);
    for (std::string_view key : {"labels", "annotations", "finalizers"})
        if (const auto it = md.find(key); it != md.end() && it->is_null()) md.erase(it);

    // Field ownership.
    json& managed = slot(md, "managedFields");
    if (apply_entries) {
        managed = std::move(*apply_entries);
    } else {
        if (!old) {
            // A new object: its writer owns all it set.
            const std::string& manager = options.field_manager.empty() ? "unknown" : options.field_manager;
            managed = first_entries(Entry{manager, "Update", options.api_version, now_rfc3339(),
                                                      options.subresource, {}},
                                                next, kind, owned_part(kind, options.subresource));
        } else {
            // Ownership is read from the stored object, not from the body, whose managedFields the
            // callers have already erased.
            std::vector<Entry> entries = read_entries(*old);
            track_update(entries, *old, next, kind, options);
            managed = write_entries(entries);
        }
    }
    // Null, which stands for no entries, counts as empty to the JSON library, so the member goes
    // instead of being stored as null.
    if (managed.empty()) drop(md, "managedFields");

    // Generation counts changes of what the object asks for, never of metadata or status.
    if (old && kind.tracks_generation) {
        bool changed = !same_spec(*old, next, kind);
        if (kind.generation_on_annotations && member(meta(*old), "annotations") != member(md, "annotations"))
            changed = true;
        // Counts on from the stored number, so a change at generation 4 gives 5 and a change of
        // labels alone leaves 4. Kinds that track it got 1 when the object was created, so there
        // is a number to read.
        if (changed) slot(md, "generation") = member(meta(*old), "generation").get<std::int64_t>() + 1;
    }

    // Stored objects never change in place, so the answer shares the one stored.
    if (old && same_but_times(*old, next)) return Written{200, stored(kind, ns, name), false};
    // The answer shows the object after defaults and ownership, but without a new resourceVersion,
    // since no revision was taken for it.
    if (options.dry_run) return Written{old ? 200 : 201, std::make_shared<const json>(std::move(next)), false};

    // Copied now because `old` is gone after put or erase, while the event still needs the earlier
    // labels to tell watchers whose selector the object has left.
    json old_labels = old ? member(meta(*old), "labels") : json(nullptr);
    // Second half of a delete that had to wait for finalizers. remove sets deletionTimestamp, and
    // the write that takes the last finalizer away erases the object here instead of storing it.
    bool release = old && md.contains("deletionTimestamp") && finalizers_of(next).empty();
    ++revision_;
    slot(md, "resourceVersion") = std::to_string(revision_);
    if (release) {
        auto final_state = std::make_shared<const json>(std::move(next));
        erase(kind, ns, name);  // `old` dangles from here on
        auto line = emit("DELETED", kind, ns, name, final_state, std::move(old_labels));
        if (kind.group == "apiextensions.k8s.io") {
            // The definition goes, so its objects go too. The kind must still be registered while
            // drop_kind runs, because that is where the kind comes from; only afterwards is it
            // removed.
            if (auto defined = kind_from_crd(*final_state)) {
                if (auto k = registry_.find_key(defined->key())) drop_kind(*k);
                registry_.remove_crd(defined->group, defined->plural);
            }
        }
        return Written{200, final_state, true, std::move(line)};
    }
    int code = old ? 200 : 201;
    auto stored = std::make_shared<const json>(std::move(next));
    put(kind, ns, name, stored);  // `old` dangles from here on
    auto line = emit(code == 200 ? "MODIFIED" : "ADDED", kind, ns, name, stored, std::move(old_labels));
    if (kind.group == "apiextensions.k8s.io") (void)registry_.add_crd(*stored);
    return Written{code, stored, true, std::move(line)};
}

std::expected<Written, ApiError> Store::create(const Kind& kind, std::string_view ns, json body,
                                               const WriteOptions& options) {
    // The type checks come first, since the `value` calls below throw on members of another type.
    if (auto e = check_type(kind, body, options.api_version)) return std::unexpected(*e);
    if (auto e = settle_metadata_types(body)) return std::unexpected(*e);
    // Indexing with a name adds a null member when metadata is absent, which is then replaced by
    // an empty object.
    if (!body["metadata"].is_object()) body["metadata"] = json::object();
    json& m = body["metadata"];
    std::string body_ns = m.value("namespace", std::string());
    if (kind.namespaced && !body_ns.empty() && body_ns != ns)
        return std::unexpected(
            bad_request("the namespace of the provided object does not match the namespace sent on the request"));
    std::string name = m.value("name", std::string());
    if (name.empty()) {
        std::string prefix = m.value("generateName", std::string());
        if (prefix.empty())
            return std::unexpected(invalid_one(kind, "", "FieldValueRequired",
                                               "Required value: name or generateName is required", "metadata.name"));
        // From the prefix "web-" this may make "web-x7k2p". After eight names that are all taken
        // the last one is kept, and the check below answers that it already exists.
        for (int attempt = 0; attempt < 8; ++attempt) {
            name = prefix + random_suffix();
            if (!find(kind, ns, name)) break;
        }
    }
    // Judges the finished name, so a generateName that leads to a bad or overlong name is refused
    // here as well.
    if (auto e = name_error(kind, name)) return std::unexpected(*e);
    if (find(kind, ns, name)) return std::unexpected(already_exists(kind.group, kind.plural, name));
    // A client cannot claim ownership by sending it; commit works it out from what was written.
    m.erase("managedFields");
    return commit(kind, ns, name, nullptr, std::move(body), options, nullptr);
}

std::expected<Written, ApiError> Store::replace(const Kind& kind, std::string_view ns, std::string_view name,
                                                json body, const WriteOptions& options) {
    if (auto e = check_type(kind, body, options.api_version)) return std::unexpected(*e);
    if (auto e = settle_metadata_types(body)) return std::unexpected(*e);
    if (!body["metadata"].is_object()) body["metadata"] = json::object();
    std::string body_name = body["metadata"].value("name", std::string());
    // A body without a name is accepted and gets the one from the path in commit. Another name is
    // refused, because a replace cannot rename.
    if (!body_name.empty() && body_name != name)
        return std::unexpected(bad_request("the name of the object (" + body_name +
                                           ") does not match the name on the URL (" + std::string(name) + ")"));
    const json* old = find(kind, ns, name);
    if (!old) return std::unexpected(not_found(kind.group, kind.plural, name));
    std::string rv = body["metadata"].value("resourceVersion", std::string());
    // Built-in kinds may leave the version out and then overwrite whatever is stored. For custom
    // kinds it is required.
    if (rv.empty() && kind.custom)
        return std::unexpected(invalid_one(kind, name, "FieldValueInvalid",
                                           "Invalid value: 0x0: must be specified for an update",
                                           "metadata.resourceVersion"));
    // Optimistic locking: a client that read version 7 is turned away once the object is at 8, so
    // it cannot undo a change that it has not seen.
    if (!rv.empty() && rv != meta_string(*old, "resourceVersion"))
        return std::unexpected(stale_resource_version(kind.group, kind.plural, name));
    body["metadata"].erase("managedFields");
    return commit(kind, ns, name, old, std::move(body), options, nullptr);
}

std::expected<Written, ApiError> Store::patch(const Kind& kind, std::string_view ns, std::string_view name,
                                              PatchType type, std::string_view body, const WriteOptions& options,
                                              bool force) {
    // An apply goes its own way because it may create the object, accepts YAML and works out
    // ownership itself. The other patches need an object that is there.
    if (type == PatchType::apply) return apply(kind, ns, name, body, options, force);
    if (type == PatchType::strategic && kind.custom)
        return std::unexpected(unsupported_media_type(
            "the body of the request was in an unknown format - accepted media types include: "
            "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"));
    const json* old = find(kind, ns, name);
    if (!old) return std::unexpected(not_found(kind.group, kind.plural, name));
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(bad_request("error decoding patch: the body is not valid JSON"));
    json next;
    std::string old_rv = meta_string(*old, "resourceVersion");
    if (type == PatchType::json) {
        // A JSON patch works by paths and may test or read managedFields, so it gets that list as
        // a tree and not as the stored text.
        auto r = json_patch(with_managed_tree(*old), *parsed);
        if (!r) {
            switch (r.error().kind) {
                case JsonPatchError::Kind::malformed:
                    return std::unexpected(bad_request(r.error().message));
                case JsonPatchError::Kind::too_many:
                    return std::unexpected(generic(413, "RequestEntityTooLarge", r.error().message));
                case JsonPatchError::Kind::failed:
                    return std::unexpected(invalid(kind.group, kind.kind, name,
                                                   json::array({field_cause("FieldValueInvalid", "", r.error().message)})));
            }
        }
        next = std::move(*r);
    } else {
        if (!parsed->is_object()) return std::unexpected(bad_request("a merge patch must be a JSON object"));
        // Strategic and merge patches take the same route from here. The stored object is only
        // read; the result is a new tree.
        next = merge_patch(*old, *parsed);
    }
    // A resourceVersion in the patch is a precondition.
    if (meta_string(next, "resourceVersion") != old_rv)
        return std::unexpected(stale_resource_version(kind.group, kind.plural, name));
    if (meta_string(next, "name") != name)
        return std::unexpected(bad_request("the name of the object cannot be changed by a patch"));
    if (auto e = check_type(kind, next, options.api_version)) return std::unexpected(*e);
    if (auto e = settle_metadata_types(next)) return std::unexpected(*e);
    // Whatever a patch did to managedFields is discarded; commit derives the list from the stored
    // object and the fields that changed.
    next["metadata"].erase("managedFields");
    return commit(kind, ns, name, old, std::move(next), options, nullptr);
}

std::expected<Written, ApiError> Store::apply(const Kind& kind, std::string_view ns, std::string_view name,
                                              std::string_view body, const WriteOptions& options, bool force) {
    std::optional<json> parsed;
    // A body starting with `{` is tried as JSON first. If that fails it still goes to the YAML
    // parser, since YAML also has mappings in braces.
    if (auto first = body.find_first_not_of(" \t\r\n"); first != std::string_view::npos && body[first] == '{')
        parsed = parse_json(body);
    if (!parsed) {
        auto y = parse_yaml_document(body);
        if (!y) return std::unexpected(bad_request("error decoding YAML: " + y.error()));
        parsed = std::move(*y);
    }
    json applied = std::move(*parsed);
    if (!applied.is_object()) return std::unexpected(bad_request("an apply patch must be an object"));
    if (auto e = check_type(kind, applied, options.api_version)) return std::unexpected(*e);
    if (auto e = settle_metadata_types(applied)) return std::unexpected(*e);
    // check_type lets a body pass that names neither, which is fine for other writes, but an apply
    // must name both.
    if (!applied.contains("apiVersion") || !applied.contains("kind"))
        return std::unexpected(bad_request("apiVersion and kind must be set in an apply patch"));
    if (applied.contains("metadata") && !applied["metadata"].is_object())
        return std::unexpected(bad_request("metadata must be an object"));
    json& am = slot(applied, "metadata");
    // Null here means that slot has just put the member in; a null sent by the client was refused
    // above.
    if (am.is_null()) am = json::object();
    if (am.contains("managedFields")) return std::unexpected(bad_request("metadata.managedFields must be nil"));
    std::string body_name = am.value("name", std::string());
    if (!body_name.empty() && body_name != name)
        return std::unexpected(bad_request("the name of the object (" + body_name +
                                           ") does not match the name on the URL (" + std::string(name) + ")"));
    std::string body_ns = am.value("namespace", std::string());
    if (kind.namespaced && !body_ns.empty() && body_ns != ns)
        return std::unexpected(
            bad_request("the namespace of the provided object does not match the namespace sent on the request"));
    // A status document (apiVersion, kind, status) takes its name from the path.
    set_text(slot(am, "name"), name);
    // Read now because for a status apply `scoped` later keeps nothing but the status, and the
    // version would be lost.
    const std::string applied_version = am.value("resourceVersion", std::string());
    // Runs before the field set is made, so a field that is pruned away is not recorded as owned
    // by this manager.
    if (auto e = prune_custom(applied, kind, options)) return std::unexpected(*e);

    const json* old = find(kind, ns, name);
    if (!old && options.subresource == "status") return std::unexpected(not_found(kind.group, kind.plural, name));
    if (!old)
        if (auto e = name_error(kind, name)) return std::unexpected(*e);
    // The object as it stands (or a bare one to be created); copied once, into `next`, below.
    json fresh;
    if (!old) {
        // Members put in their sorted order, each at the end: an initializer list builds and
        // copies a tree of its own first.
        fresh = json::object();
        auto& members = fresh.get_ref<json::object_t&>();
        members.emplace_hint(members.end(), "apiVersion", applied["apiVersion"]);
        members.emplace_hint(members.end(), "kind", kind.kind);
        json& bare_meta = members.emplace_hint(members.end(), "metadata", json::object())->second;
        bare_meta.get_ref<json::object_t&>().emplace("name", std::string(name));
    }
    // Refers to the stored object or to `fresh`. The only place that moves from `fresh` returns
    // right afterwards, so the reference is good wherever it is used below.
    const json& live = old ? *old : fresh;
    // A resourceVersion in the applied configuration is a precondition, as in any patch.
    if (old && !applied_version.empty() && applied_version != meta_string(*old, "resourceVersion"))
        return std::unexpected(stale_resource_version(kind.group, kind.plural, name));
    json intent = scoped(std::move(applied), kind, options.subresource);
    std::vector<Entry> entries = old ? read_entries(*old) : std::vector<Entry>{};
    if (entries.empty()) {
        // Nobody owns anything yet: no conflicts, and nothing applied before to take away.
        bool plain = false;
        // `Part::whole` because `intent` has already been cut down to what this write may own.
        json apply_entries = first_entries(Entry{options.field_manager, "Apply", options.api_version, now_rfc3339(),
                                                 options.subresource, {}},
                                           intent, kind, FieldSet::Part::whole, &plain);
        json next = old ? *old : std::move(fresh);
        merge_applied(next, std::move(intent), kind, plain);
        return commit(kind, ns, name, old, std::move(next), options, &apply_entries);
    }
    // Every path this configuration sets. It is compared with the other managers' sets to find
    // conflicts, with this manager's previous set to find dropped fields, and in the end becomes
    // its new set.
    FieldSet wanted = FieldSet::of_object(intent, kind);
    Entry* mine_ptr = nullptr;
    for (auto& e : entries)
        if (e.manager == options.field_manager && e.operation == "Apply" && e.subresource == options.subresource)
            mine_ptr = &e;
    // Taken over: the entry gets the new set below, and only other managers' sets are read
    // until then.
    FieldSet previous = mine_ptr ? std::move(mine_ptr->fields) : FieldSet{};

    // Conflicts: a value this manager sets differs from the one another manager owns.
    struct Conflict {
        // One field held by one other manager. `entry` points into `entries`, so it must be used
        // before entry_for gets a chance to grow that vector.
        std::string manager;
        FieldPath path;
        Entry* entry;
    };
    std::vector<Conflict> conflicts;
    // With no other manager there can be no conflict, and the walk over all leaves is saved.
    const bool others = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return &e != mine_ptr; });
    if (others) {
        for (const auto& p : wanted.leaves()) {
            std::vector<Entry*> owners;
            for (auto& e : entries)
                if (&e != mine_ptr && e.fields.contains(p)) owners.push_back(&e);
            if (owners.empty()) continue;
            const json* want = resolve(intent, p);
            const json* have = resolve(live, p);
            // An equal value is no conflict: both managers then own the field. If "scaler" holds
            // replicas at 3, applying 3 shares it, while applying 5 is a conflict.
            if (have && want && *have == *want) continue;
            // Counted once for each owner, so a single field held by two managers makes two
            // conflicts in the message.
            for (Entry* e : owners) conflicts.push_back({e->manager, p, e});
        }
    }
    if (!conflicts.empty() && !force) {
        // Grouped for the message, with managers in alphabetical order. A single conflict is told
        // on one line; several become a list under each manager's name, while the causes keep one
        // item for each conflict.
        std::map<std::string, std::vector<std::string>> by_manager;
        json causes = json::array();
        for (const auto& c : conflicts) {
            std::string field = "." + path_text(c.path);
            by_manager[c.manager].push_back(field);
            causes.push_back(field_cause("FieldManagerConflict", field, "conflict with \"" + c.manager + "\""));
        }
        std::string message = "Apply failed with " + std::to_string(conflicts.size()) +
                              (conflicts.size() == 1 ? " conflict: " : " conflicts: ");
        bool first = true;
        for (const auto& [manager, fields] : by_manager) {
            if (!first) message += "\n";
            first = false;
            if (conflicts.size() == 1) {
                message += "conflict with \"" + manager + "\": " + fields.front();
            } else {
                message += "conflicts with \"" + manager + "\":";
                for (const auto& f : fields) message += "\n- " + f;
            }
        }
        ApiError err = conflict(kind.group, kind.plural, name, "");
        err.message = message;
        err.details["causes"] = causes;
        return std::unexpected(err);
    }
    // Reached with conflicts only under force: the other managers lose the disputed fields, and
    // this one gets them through its new set.
    for (const auto& c : conflicts) c.entry->fields.erase(c.path);

    json next = live;
    // Fields this manager applied before and has now dropped go, unless someone else holds them.
    for (const auto& p : previous.members()) {
        // Having something below the path counts too. If this manager drops all its labels while
        // another still owns one, the `labels` object has to stay.
        if (wanted.contains_or_below(p)) continue;
        bool held = false;
        for (const auto& e : entries)
            if (&e != mine_ptr && e.fields.contains_or_below(p)) held = true;
        // Applying labels a and b and later only a removes b from the object, unless another
        // manager owns b as well.
        if (!held) erase_at(next, p);
    }
    merge_applied(next, std::move(intent), kind);

    // May append to `entries` and thereby move them, so `mine_ptr` and the conflicts' pointers are
    // not to be used from here on.
    Entry& mine = entry_for(entries, options.field_manager, "Apply", options.subresource);
    mine.fields = std::move(wanted);
    mine.api_version = options.api_version;
    mine.time = now_rfc3339();
    // Keep the entry's time when nothing it owns changed, so a repeated apply stays a no-op.
    json apply_entries = write_entries(entries);
    return commit(kind, ns, name, old, std::move(next), options, &apply_entries);
}

std::expected<Written, ApiError> Store::remove(const Kind& kind, std::string_view ns, std::string_view name,
                                               const json& options, bool dry_run) {
    const json* old = find(kind, ns, name);
    if (!old) return std::unexpected(not_found(kind.group, kind.plural, name));
    // Options that are absent or no object set no conditions. Those given must match the stored
    // object, so a client can make sure to delete the very object it saw and not a later one of
    // the same name.
    if (options.is_object() && options.contains("preconditions") && options["preconditions"].is_object()) {
        const json& pre = options["preconditions"];
        if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != member(meta(*old), "uid"))
            return std::unexpected(conflict(kind.group, kind.plural, name,
                                            "Precondition failed: UID in precondition: " +
                                                pre["uid"].get<std::string>() + ", UID in object meta: " +
                                                meta_string(*old, "uid")));
        if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() &&
            pre["resourceVersion"] != member(meta(*old), "resourceVersion"))
            return std::unexpected(conflict(kind.group, kind.plural, name,
                                            "Precondition failed: ResourceVersion in precondition: " +
                                                pre["resourceVersion"].get<std::string>() +
                                                ", ResourceVersion in object meta: " +
                                                meta_string(*old, "resourceVersion")));
    }
    // An object with finalizers is not erased but marked, and it stays readable until a write
    // takes the last one away (see commit). Deleting it again answers the stored object without a
    // new revision, and so does a dry run.
    if (!finalizers_of(*old).empty()) {
        if (meta(*old).contains("deletionTimestamp") || dry_run)
            return Written{200, stored(kind, ns, name), false};
        json next = *old;
        next["metadata"]["deletionTimestamp"] = now_rfc3339();
        next["metadata"]["deletionGracePeriodSeconds"] = 0;
        ++revision_;
        next["metadata"]["resourceVersion"] = std::to_string(revision_);
        // Marking leaves the labels as they were, so those of the new state also serve as the
        // earlier ones for the watchers' selectors. They are copied before `next` is moved away.
        json labels = member(meta(next), "labels");
        auto stored = std::make_shared<const json>(std::move(next));
        put(kind, ns, name, stored);
        auto line = emit("MODIFIED", kind, ns, name, stored, std::move(labels));
        return Written{200, stored, true, std::move(line)};
    }
    json last = *old;
    json answer;
    if (kind.custom) {
        answer = {{"kind", "Status"},
                  {"apiVersion", "v1"},
                  {"metadata", json::object()},
                  {"status", "Success"},
                  {"details", {{"name", std::string(name)}, {"group", kind.group}, {"kind", kind.plural},
                               {"uid", meta_string(last, "uid")}}}};
    }
    // Answers what the real delete would, but before the revision is raised and before anything is
    // erased.
    if (dry_run) return Written{200, std::make_shared<const json>(kind.custom ? answer : last), false};
    ++revision_;
    // The last state carries the revision of the deletion itself, so a watcher that resumes from
    // this version does not hear of the deletion twice.
    last["metadata"]["resourceVersion"] = std::to_string(revision_);
    json labels = member(meta(last), "labels");
    auto final_state = std::make_shared<const json>(std::move(last));
    // From here on `old` must not be used; the event and the answer work with the copy in
    // `final_state`.
    erase(kind, ns, name);
    auto line = emit("DELETED", kind, ns, name, final_state, std::move(labels));
    if (kind.group == "apiextensions.k8s.io") {
        // Deleting a definition also deletes every object of its kind, each with an event of its
        // own. These come after the definition's event and have higher revisions.
        if (auto defined = kind_from_crd(*final_state)) {
            if (auto k = registry_.find_key(defined->key())) drop_kind(*k);
            registry_.remove_crd(defined->group, defined->plural);
        }
    }
    // A custom resource's delete answers a Status, not the object the line holds.
    if (kind.custom) return Written{200, std::make_shared<const json>(std::move(answer)), true};
    return Written{200, final_state, true, std::move(line)};
}

}  // namespace kube_local
