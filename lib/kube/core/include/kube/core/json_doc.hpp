#pragma once
// JSON text parsed once into simdjson's tape, which the records read straight from.
//
// The server's answers (list pages, watch events, objects) are decoded from a JsonDoc: a record
// reads its members where they lie in the tape (see json_dom.hpp), with no tree of nodes built
// and freed on the way. A JsonValue is a value inside a document, two words that stay valid
// while the document lives. This header does not include simdjson (a large header): code that
// looks inside values includes kube/core/json_dom.hpp.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace simdjson::dom {
class document;
}

namespace kube {

namespace json_io {
struct DomAccess;
}

// How the records read a document.
struct ReadOptions {
    // `metadata.managedFields` is read as absent: most of an object's size, and a controller
    // never reads it.
    bool drop_managed_fields = false;
};

class JsonValue {
public:
    // No value: a placeholder, which reads as nothing.
    JsonValue() = default;
    explicit operator bool() const { return valid_; }
    const ReadOptions& options() const { return options_; }
    // The same value, read with other options.
    JsonValue with(ReadOptions options) const {
        JsonValue v = *this;
        v.options_ = options;
        return v;
    }

private:
    friend struct json_io::DomAccess;
    // A simdjson::dom::element, which is a trivially copyable pair of words (json_dom.hpp checks).
    alignas(8) unsigned char element_[16]{};
    ReadOptions options_{};
    bool valid_ = false;
};

class JsonDoc {
public:
    // The document of `text`. Text simdjson refuses that nlohmann's parser takes (integers past
    // 64 bits, which it reads as doubles) is parsed by nlohmann and written again; what neither
    // takes gives the parser's message.
    static std::expected<JsonDoc, std::string> parse(std::string_view text, ReadOptions options = {});
    // The same, read where the text lies when its string has room for the parser's padding
    // (64 bytes) past its end, rather than from a copy; `text` is the same afterwards.
    static std::expected<JsonDoc, std::string> parse_in_place(std::string& text, ReadOptions options = {});
    // The document of a value already built as a tree (tests, fakes).
    static JsonDoc of(const nlohmann::json& j, ReadOptions options = {});

    // No document: its root is no value.
    JsonDoc();
    JsonDoc(JsonDoc&&) noexcept;
    JsonDoc& operator=(JsonDoc&&) noexcept;
    ~JsonDoc();

    // Values stay where they are when the document is moved.
    JsonValue root() const;

private:
    JsonDoc(std::unique_ptr<simdjson::dom::document> doc, ReadOptions options);
    std::unique_ptr<simdjson::dom::document> doc_;
    ReadOptions options_;
};

// The member `key` of an object; no value when it is absent or null, or `v` is no object.
JsonValue member_of(const JsonValue& v, std::string_view key);

// The text of a string value; absent for any other value.
std::optional<std::string_view> string_of(const JsonValue& v);

// The `metadata.continue` of a list's text, found without parsing it: a scan that skips the
// items (strings by the word), so that the next page can be asked for while this one is parsed.
// Absent when there is none, when the text is not a JSON object, or when the token holds an
// escape. It is a hint: what the parsed list says is what counts.
std::optional<std::string> list_continue_hint(std::string_view text);

// The value as a nlohmann tree (for members kept as JSON, and records without a reading from
// documents). Null for a default JsonValue.
nlohmann::json to_tree(const JsonValue& v);

// The tree of a text: what nlohmann::json::parse gives (the last of repeated members wins), in
// a fraction of its time; the parser's message when the text is not JSON.
std::expected<nlohmann::json, std::string> parse_tree(std::string_view text);

}  // namespace kube
