#include "kube/core/json_parse.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <simdjson.h>

#include "kube/core/decode.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/text_scan.hpp"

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

// The parser keeps its buffers (a few bytes for each byte of text) between texts; past this
// size of text they are given back after use.
dom::parser& shared_parser() {
    thread_local dom::parser parser;
    return parser;
}

void trim(dom::parser& parser) {
    if (parser.capacity() > KEEP_CAPACITY) parser = dom::parser{};
}

// The room the buffers get for a text of `n` bytes: the next power of two up to the size they
// are kept at, so that texts of about one size (the pages of a list, which differ by a few
// bytes) reuse them rather than each growing them a little: every growth is fresh memory, and
// a page fault for each page of it written.
std::size_t room_for(std::size_t n) {
    return n <= KEEP_CAPACITY ? std::bit_ceil(std::max<std::size_t>(n, 1024)) : n;
}

// The text is copied here, with the padding the parser reads past its end.
struct PaddedCopy {
    std::unique_ptr<char[]> bytes;
    std::size_t room = 0;

    const char* of(std::string_view text) {
        if (room < text.size()) {
            room = room_for(text.size());
            bytes.reset(new char[room + simdjson::SIMDJSON_PADDING]);
        }
        std::memcpy(bytes.get(), text.data(), text.size());
        std::memset(bytes.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        return bytes.get();
    }
    void trim() {
        if (room > KEEP_CAPACITY) *this = PaddedCopy{};
    }
};

PaddedCopy& padded_copy() {
    thread_local PaddedCopy copy;
    return copy;
}

// Parses `text` into `doc` (the shared parser's own, or another) with the shared parser, the
// buffers of both sized by room_for. The caller trims the buffers once done with `doc`: the
// parser's own document goes with them.
// `padded`: `size` bytes of text and the parser's padding after them.
simdjson::error_code parse_padded_into(dom::document& doc, const char* padded, std::size_t size) {
    auto& parser = shared_parser();
    const std::size_t room = room_for(size);
    if (doc.capacity() < size)
        if (auto e = doc.allocate(room); e != simdjson::SUCCESS) return e;
    if (parser.capacity() < size)
        if (auto e = parser.allocate(room, parser.max_depth()); e != simdjson::SUCCESS) return e;
    return parser.parse_into_document(doc, padded, size, false).error();
}

simdjson::error_code parse_into(dom::document& doc, std::string_view text) {
    return parse_padded_into(doc, padded_copy().of(text), text.size());
}

void trim_buffers() {
    trim(shared_parser());
    padded_copy().trim();
}

// Documents given back, for the next texts: a document holds about ten bytes for each byte of
// text, and memory fresh from the system costs a page fault per page written, which made a
// list page's parse several times slower than the parse itself. A list with a page in flight
// needs two at once.
struct DocumentPool {
    static constexpr std::size_t KEEP = 2;
    std::vector<std::unique_ptr<dom::document>> free;

    std::unique_ptr<dom::document> take() {
        if (free.empty()) return std::make_unique<dom::document>();
        auto doc = std::move(free.back());
        free.pop_back();
        return doc;
    }
    void give(std::unique_ptr<dom::document> doc) {
        if (doc && free.size() < KEEP && doc->capacity() <= KEEP_CAPACITY) free.push_back(std::move(doc));
    }
};

// Whether objects and arrays in `text` nest deeper than `limit` (brackets in strings do not count).
bool nested_deeper(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The deepest a tree from the second parser may be: Go's JSON decoder's limit, which the API
// server's clients meet too. Every walk of a tree recurses (writing it, dropping managedFields,
// comparing), and nlohmann's parser takes any depth: a text nested a hundred thousand deep
// overflowed the stack.
constexpr std::size_t TREE_DEPTH = 10000;

// The second parser's tree of `text`, which simdjson refused with `error`, or a discarded value.
// nlohmann's parser takes what simdjson refuses for being too deep (up to `depth`), and integers
// past 64 bits; for anything else simdjson refuses it fails too, after reading as far.
json second_parse(simdjson::error_code error, std::string_view text, std::size_t depth) {
    const bool worth_it = error == simdjson::DEPTH_ERROR || error == simdjson::NUMBER_ERROR ||
                          error == simdjson::NUMBER_OUT_OF_RANGE;
    if (!worth_it || nested_deeper(text, depth)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

DocumentPool& documents() {
    thread_local DocumentPool pool;
    return pool;
}

}  // namespace

JsonDoc::JsonDoc(std::unique_ptr<dom::document> doc, ReadOptions options) : doc_(std::move(doc)), options_(options) {}
JsonDoc::JsonDoc() = default;
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&& other) noexcept {
    if (this != &other) {
        documents().give(std::move(doc_));
        doc_ = std::move(other.doc_);
        options_ = other.options_;
    }
    return *this;
}
JsonDoc::~JsonDoc() { documents().give(std::move(doc_)); }

std::expected<JsonDoc, std::string> JsonDoc::parse(std::string_view text, ReadOptions options) {
    auto doc = documents().take();
    const simdjson::error_code error = text.empty() ? simdjson::EMPTY : parse_into(*doc, text);
    trim_buffers();
    if (error == simdjson::SUCCESS) return JsonDoc(std::move(doc), options);
    // A document is read through simdjson's tape, so it goes no deeper than simdjson does.
    const std::size_t max_depth = shared_parser().max_depth();
    if (error == simdjson::DEPTH_ERROR || nested_deeper(text, max_depth)) {
        documents().give(std::move(doc));
        return std::unexpected("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    }
    json tree = second_parse(error, text, max_depth);
    if (tree.is_discarded()) {
        documents().give(std::move(doc));
        return std::unexpected(std::string("not JSON: ") + simdjson::error_message(error));
    }
    const std::string again = tree.dump();
    const auto e = parse_into(*doc, again);
    trim_buffers();
    if (e != simdjson::SUCCESS) {
        documents().give(std::move(doc));
        return std::unexpected(std::string("cannot read JSON: ") + simdjson::error_message(e));
    }
    return JsonDoc(std::move(doc), options);
}

std::expected<JsonDoc, std::string> JsonDoc::parse_in_place(std::string& text, ReadOptions options) {
    const std::size_t size = text.size();
    if (size == 0 || text.capacity() - size < simdjson::SIMDJSON_PADDING) return parse(text, options);
    // The padding is written as text (within the capacity, so nothing moves) and taken off
    // again: the parser reads it, and bytes past the end of a string are not the string's.
    text.append(simdjson::SIMDJSON_PADDING, '\0');
    auto doc = documents().take();
    const simdjson::error_code error = parse_padded_into(*doc, text.data(), size);
    text.resize(size);
    trim_buffers();
    if (error == simdjson::SUCCESS) return JsonDoc(std::move(doc), options);
    documents().give(std::move(doc));
    return parse(text, options);  // what simdjson refuses, as parse() handles it
}

JsonDoc JsonDoc::of(const json& j, ReadOptions options) {
    auto doc = parse(j.dump(-1, ' ', false, json::error_handler_t::replace), options);
    // The text of a tree is JSON; what could fail is depth, which a tree of a test does not reach.
    if (!doc) return std::move(*parse("null", options));
    return std::move(*doc);
}

JsonValue JsonDoc::root() const { return doc_ ? json_io::value_of(doc_->root(), options_) : JsonValue{}; }

std::optional<std::string_view> string_of(const JsonValue& v) {
    std::string_view text;
    if (!v || json_io::element_of(v).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

json to_tree(const JsonValue& v) {
    if (!v) return json();
    return build(json_io::element_of(v), v.options().drop_managed_fields);
}

std::expected<json, std::string> parse_tree(std::string_view text) {
    auto doc = JsonDoc::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_tree(doc->root());
}

JsonValue member_of(const JsonValue& v, std::string_view key) {
    if (!v) return {};
    dom::object object;
    dom::element value;
    if (json_io::element_of(v).get_object().get(object) != simdjson::SUCCESS ||
        !json_io::find_member(object, key, value) || value.is_null())
        return {};
    return json_io::value_of(value, v.options());
}

namespace {

// A scanner over JSON text that skips values without reading them.
struct Skipper {
    std::string_view s;
    std::size_t i = 0;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    bool take(char c) {
        space();
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    // A string at `i` (past its opening quote); its raw text, and whether it held an escape.
    bool string(std::string_view& raw, bool& escaped) {
        const std::size_t start = i;
        escaped = false;
        for (;;) {
            i = text_scan::next_special(s, i);
            if (i >= s.size()) return false;
            if (s[i] == '"') break;
            if (s[i] == '\\') {
                escaped = true;
                i += 2;
            } else {
                ++i;  // a control byte (the parser will refuse it) or a byte of UTF-8
            }
        }
        raw = s.substr(start, i - start);
        ++i;
        return true;
    }
    // Any value: strings skipped by the word, containers by their depth.
    bool value() {
        space();
        if (i >= s.size()) return false;
        std::string_view raw;
        bool escaped;
        if (s[i] == '"') {
            ++i;
            return string(raw, escaped);
        }
        if (s[i] != '{' && s[i] != '[') {
            while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
            return i < s.size();
        }
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '"') {
                if (!string(raw, escaped)) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return true;
            }
        }
        return false;
    }
    // Calls `member(key)` at each member of the object at `i`, which reads or skips its value;
    // stops early when it returns false.
    template <typename F>
    bool members(F&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        for (;;) {
            std::string_view key;
            bool escaped;
            if (!take('"') || !string(key, escaped) || !take(':')) return false;
            if (!member(escaped ? std::string_view() : key)) return true;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
};

}  // namespace

std::optional<std::string> list_continue_hint(std::string_view text) {
    Skipper top{text};
    std::optional<std::string> token;
    top.members([&](std::string_view key) {
        if (key != "metadata") return top.value();
        top.members([&](std::string_view meta_key) {
            if (meta_key != "continue") return top.value();
            std::string_view raw;
            bool escaped;
            if (top.take('"') && top.string(raw, escaped) && !escaped) token = std::string(raw);
            return false;
        });
        return false;
    });
    return token;
}

namespace detail {

std::expected<ObjectList<JsonValue>, std::string> list_values(const JsonValue& v) {
    dom::object list;
    if (!v || json_io::element_of(v).get_object().get(list) != simdjson::SUCCESS)
        return std::unexpected(std::string("a list must be a JSON object"));
    ObjectList<JsonValue> out;
    if (auto meta = member_of(v, "metadata")) {
        auto m = decode<ListMeta>(meta);
        if (!m) return std::unexpected("list metadata: " + m.error());
        out.metadata = std::move(*m);
    }
    if (auto items = member_of(v, "items")) {
        dom::array array;
        if (json_io::element_of(items).get_array().get(array) != simdjson::SUCCESS)
            return std::unexpected(std::string("list member 'items' must be an array"));
        out.items.reserve(array.size());
        for (dom::element item : array) out.items.push_back(json_io::value_of(item, v.options()));
    }
    return out;
}

std::expected<WatchEvent<JsonValue>, std::string> watch_event_value(const JsonValue& v) {
    dom::object event;
    if (!v || json_io::element_of(v).get_object().get(event) != simdjson::SUCCESS)
        return std::unexpected(std::string("a watch event must be a JSON object"));
    std::string_view type_text;
    dom::element t;
    if (!json_io::find_member(event, "type", t) || t.get_string().get(type_text) != simdjson::SUCCESS)
        return std::unexpected(std::string("watch event without a type"));
    auto type = parse_watch_event_type(type_text);
    if (!type) return std::unexpected("unknown watch event type '" + std::string(type_text) + "'");
    dom::element o;
    if (!json_io::find_member(event, "object", o) || !o.is_object())
        return std::unexpected(std::string("watch event without an object"));
    WatchEvent<JsonValue> ev;
    ev.type = *type;
    ev.object = json_io::value_of(o, v.options());
    if (*type == WatchEventType::error) {
        auto status = decode<Status>(ev.object);
        if (!status) return std::unexpected(status.error());
        ev.status = std::move(*status);
    }
    return ev;
}

}  // namespace detail

json parse_json(std::string_view text, ParseOptions options) {
    // Not JSON; and an empty view may have no buffer at all, which simdjson would copy from.
    if (text.empty()) return json::parse(text, nullptr, false);
    auto& parser = shared_parser();
    json out;
    if (const auto error = parse_into(parser.doc, text); error == simdjson::SUCCESS) {
        out = build(parser.doc.root(), options.drop_managed_fields);
    } else {
        out = second_parse(error, text, TREE_DEPTH);
        if (options.drop_managed_fields && !out.is_discarded()) drop_managed_fields(out);
    }
    trim_buffers();
    return out;
}

}  // namespace kube
