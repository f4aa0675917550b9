#pragma once
// One description per record serves both directions of its JSON form:
//
//   template <typename Io, typename R> void describe(Io& io, R& r) {
//       io("name", r.name);              // required member
//       io("hostnameCloak", r.hostname_cloak);  // std::optional: left out / read as absent
//   }
//   void to_json(nlohmann::json& j, const Thing& t) { kube::json_io::write(j, t); }
//   void from_json(const nlohmann::json& j, Thing& t) { kube::json_io::read(j, t); }
//
// Writing leaves absent optionals out. Reading ignores members it does not know (servers add
// fields over time), reads a JSON null as absent, and throws DecodeError for a missing
// required member or a value of the wrong type (a nlohmann::json::exception), naming where it is
// ("spec.template.spec.containers[0].name: type must be string, but is number"); callers at a
// module border catch it (see kube/core/decode.hpp). The operators' own records may use the
// same helpers.
//
// A third reading of the same description, TextWriter, appends the JSON text of a record
// straight to a string (members in description order), for request bodies: it gives the same
// JSON as the tree, without building one.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/base64.hpp"
#include "kube/core/boxed.hpp"
#include "kube/core/json_doc.hpp"

namespace kube::json_io {

// A member that cannot be read, and where it is (members joined by '.', items as "[i]"). It is
// a nlohmann::json::exception, so code that catches those keeps working.
class DecodeError : public nlohmann::json::exception {
public:
    DecodeError(std::string path, std::string reason)
        : nlohmann::json::exception(501, "decode error"), path_(std::move(path)), reason_(std::move(reason)) {
        update();
    }
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& path() const { return path_; }
    // Puts the enclosing member's name (or "[i]") in front of the path.
    void within(const std::string& outer) {
        bool index = !path_.empty() && path_.front() == '[';
        path_ = path_.empty() ? outer : outer + (index ? "" : ".") + path_;
        update();
    }

private:
    void update() { text_ = path_.empty() ? reason_ : path_ + ": " + reason_; }
    std::string path_, reason_, text_;
};

namespace detail {

// nlohmann's text without its "[json.exception.type_error.302] " prefix.
inline std::string reason_of(const nlohmann::json::exception& e) {
    std::string w = e.what();
    if (!w.empty() && w.front() == '[')
        if (auto close = w.find("] "); close != std::string::npos) return w.substr(close + 2);
    return w;
}

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_optional<Boxed<T>> : std::true_type {};

// A member that may be absent: a std::optional or a Boxed.
template <typename O>
concept optional_member = is_optional<O>::value;
// One that holds a JSON tree (managedFields).
template <typename O>
concept optional_tree_member = optional_member<O> && std::same_as<typename O::value_type, nlohmann::json>;
template <typename T>
struct is_string_map : std::false_type {};
template <typename V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};

template <typename T>
std::string integer_range_text() {
    return "must be an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

// An integer member takes only integers that it can hold: nlohmann would take a fraction, a
// boolean or a number out of range and quietly make something else of it.
template <typename T>
void read_integer(const nlohmann::json& j, T& out) {
    using limits = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(limits::max())) {
            out = static_cast<T>(n);
            return;
        }
    } else if (j.is_number_integer()) {
        const auto n = j.get<std::int64_t>();
        const bool fits = std::is_signed_v<T> ? n >= static_cast<std::int64_t>(limits::min()) &&
                                                    n <= static_cast<std::int64_t>(limits::max())
                                              : n >= 0 && static_cast<std::uint64_t>(n) <=
                                                              static_cast<std::uint64_t>(limits::max());
        if (fits) {
            out = static_cast<T>(n);
            return;
        }
    } else if (!j.is_number_float()) {
        throw DecodeError("", std::string("type must be number, but is ") + j.type_name());
    }
    throw DecodeError("", integer_range_text<T>() + ", but is " + j.dump());
}

// Reads one value, turning nlohmann's failures into DecodeErrors and naming list items and
// map entries.
template <typename T>
void read_value(const nlohmann::json& j, T& out) {
    if constexpr (std::is_integral_v<T> && !std::same_as<T, bool>) {
        read_integer(j, out);
    } else if constexpr (is_optional<T>::value) {
        if (j.is_null()) {
            out.reset();
        } else {
            read_value(j, out.emplace());
        }
    } else if constexpr (is_string_map<T>::value) {
        if (!j.is_object()) throw DecodeError("", std::string("type must be object, but is ") + j.type_name());
        out.clear();
        for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
            typename T::mapped_type item{};
            try {
                read_value(value, item);
            } catch (DecodeError& e) {
                e.within(key);
                throw;
            }
            out.insert_or_assign(key, std::move(item));
        }
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) throw DecodeError("", std::string("must be an array, but is ") + j.type_name());
        out.clear();
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            typename T::value_type item{};
            try {
                read_value(j[i], item);
            } catch (DecodeError& e) {
                e.within("[" + std::to_string(i) + "]");
                throw;
            }
            out.push_back(std::move(item));
        }
    } else {
        try {
            out = j.template get<T>();
        } catch (const DecodeError&) {
            throw;  // from a nested record, already naming its member
        } catch (const nlohmann::json::exception& e) {
            throw DecodeError("", reason_of(e));
        }
    }
}

}  // namespace detail

struct Writer {
    nlohmann::json& j;

    template <detail::optional_member O>
    void operator()(const char* key, const O& v) {
        if (v) j[key] = *v;
    }
    template <typename T>
    void operator()(const char* key, const T& v) {
        j[key] = v;
    }
    // A member that is fixed for the record type (apiVersion, kind): written, never read.
    void constant(const char* key, std::string_view value) { j[key] = value; }
    // A member always written, read as its default value when absent (metadata).
    template <typename T>
    void defaulted(const char* key, const T& v) {
        j[key] = v;
    }
    // A map of raw bytes written as base64 text (Secret.data, ConfigMap.binaryData).
    void bytes(const char* key, const std::optional<std::map<std::string, std::string>>& v) {
        if (!v) return;
        auto& out = j[key] = nlohmann::json::object();
        for (const auto& [k, bytes] : *v) out[k] = base64_encode(bytes);
    }
};

// `text` as a JSON string, appended to `out`: the escapes JSON requires and nothing more;
// bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text);

// A value kept as its JSON text, as Kubernetes keeps a managedFields entry's fieldsV1 (raw
// bytes): append_tree writes the text as it is. For a large value that is written out far more
// often than looked into, this spares building its tree, and walking it at each writing. The
// text must be valid JSON; it is held as a binary value of its own subtype, which compares by
// its bytes.
nlohmann::json raw_json(std::string_view text);
// The text of a raw_json value; absent for any other value.
std::optional<std::string_view> raw_json_text(const nlohmann::json& value);

// The compact JSON text of a tree, appended to `out`: what `dump()` gives, several times faster
// (strings go through append_string, so bytes that are not UTF-8 become U+FFFD where `dump()`
// would throw). raw_json values are written as their text.
void append_tree(std::string& out, const nlohmann::json& value);
inline std::string tree_text(const nlohmann::json& value) {
    std::string out;
    // Objects run to kilobytes (a reply, a watch event): room for most, grown a few times at most.
    if (value.is_object()) out.reserve(1024);
    append_tree(out, value);
    return out;
}

namespace detail {

// Records whose text form is defined (KUBE_JSON_DECLARE declares it).
template <typename T>
concept has_text_form = requires(std::string& out, const T& v) { write_json(out, v); };

// Records with a reading from documents (KUBE_JSON_DECLARE declares it).
template <typename T>
concept has_dom_form = requires(const JsonValue& v, T& out) { read_json(v, out); };

}  // namespace detail

template <typename T>
void append_value(std::string& out, const T& v) {
    if constexpr (std::same_as<T, std::string>) {
        append_string(out, v);
    } else if constexpr (std::same_as<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) {
            append_value(out, *v);
        } else {
            out += "null";
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            append_value(out, v[i]);
        }
        out += ']';
    } else if constexpr (detail::is_string_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out += ',';
            first = false;
            append_string(out, k);
            out += ':';
            append_value(out, item);
        }
        out += '}';
    } else if constexpr (std::same_as<T, nlohmann::json>) {
        append_tree(out, v);
    } else if constexpr (detail::has_text_form<T>) {
        write_json(out, v);
    } else {
        out += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

struct TextWriter {
    std::string& out;
    bool first = true;

    template <detail::optional_member O>
    void operator()(std::string_view key, const O& v) {
        if (!v) return;
        name(key);
        append_value(out, *v);
    }
    template <typename T>
    void operator()(std::string_view key, const T& v) {
        name(key);
        append_value(out, v);
    }
    void constant(std::string_view key, std::string_view value) {
        name(key);
        append_string(out, value);
    }
    template <typename T>
    void defaulted(std::string_view key, const T& v) {
        name(key);
        append_value(out, v);
    }
    void bytes(std::string_view key, const std::optional<std::map<std::string, std::string>>& v) {
        if (!v) return;
        name(key);
        out += '{';
        bool first_item = true;
        for (const auto& [k, raw] : *v) {
            if (!first_item) out += ',';
            first_item = false;
            append_string(out, k);
            out += ':';
            append_string(out, base64_encode(raw));
        }
        out += '}';
    }

private:
    // Member names are the descriptions' own literals, plain ASCII words: nothing to escape.
    // Taken as views, so a literal's length is known where describe() names it. Written in one
    // step: three appends, each measuring its text, were a twentieth of writing an object. (Not
    // with resize_and_overwrite: g++ 12's loses bytes when it grows.)
    void name(std::string_view key) {
        const std::size_t comma = first ? 0 : 1;
        first = false;
        const std::size_t at = out.size();
        out.append(comma + key.size() + 3, '"');
        char* p = out.data() + at;
        if (comma) *p++ = ',';
        std::char_traits<char>::copy(p + 1, key.data(), key.size());
        p[key.size() + 2] = ':';
    }
};

template <typename R>
void write_text(std::string& out, const R& r) {
    out += '{';
    TextWriter w{out};
    describe(w, r);
    out += '}';
}

// The member `key` of `j`, or null when `j` is not an object or has no such member. The key is
// compared as a string_view, so the map does not measure it again at every comparison.
inline const nlohmann::json* find_member(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    const auto& members = j.get_ref<const nlohmann::json::object_t&>();
    // Most objects hold a handful of members: a walk that compares lengths first does fewer
    // byte comparisons than the tree's search.
    if (members.size() <= 8) {
        for (const auto& [name, value] : members)
            if (name.size() == key.size() && std::char_traits<char>::compare(name.data(), key.data(), key.size()) == 0)
                return &value;
        return nullptr;
    }
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

struct Reader {
    const nlohmann::json& j;

    template <detail::optional_member O>
    void operator()(const char* key, O& v) {
        const nlohmann::json* value = member(key);
        if (value == nullptr) {
            v.reset();
            return;
        }
        read(key, *value, v.emplace());
    }
    template <typename T>
    void operator()(const char* key, T& v) {
        const nlohmann::json* value = member(key);
        if (value == nullptr) throw DecodeError(key, "required member is missing");
        read(key, *value, v);
    }
    void constant(const char*, std::string_view) {}
    template <typename T>
    void defaulted(const char* key, T& v) {
        const nlohmann::json* value = member(key);
        if (value == nullptr) {
            v = T{};
            return;
        }
        read(key, *value, v);
    }
    void bytes(const char* key, std::optional<std::map<std::string, std::string>>& v);

protected:
    // The member's value; null when it is absent or JSON null.
    const nlohmann::json* member(const char* key) const {
        const nlohmann::json* value = find_member(j, key);
        return value == nullptr || value->is_null() ? nullptr : value;
    }

    template <typename T>
    static void read(const char* key, const nlohmann::json& value, T& out) {
        try {
            detail::read_value(value, out);
        } catch (DecodeError& e) {
            e.within(key);
            throw;
        }
    }
};

template <typename R>
void write(nlohmann::json& j, const R& r) {
    j = nlohmann::json::object();
    Writer w{j};
    describe(w, r);
}

template <typename R>
void read(const nlohmann::json& j, R& r) {
    if (!j.is_object()) throw DecodeError("", std::string("expected an object, got ") + j.type_name());
    r = R{};
    Reader rd{j};
    describe(rd, r);
}

}  // namespace kube::json_io

// Opens the description of a record, the one describe() that every reader and writer of it
// uses: `KUBE_DESCRIBE(Thing) { io("name", r.name); ... }`, in the record's namespace (where
// argument-dependent lookup finds it).
#define KUBE_DESCRIBE(Type)                                     \
    template <typename Io, typename R>                          \
        requires std::same_as<std::remove_const_t<R>, Type>     \
    void describe(Io& io, R& r)

// Declares the hooks of a record: nlohmann's pair, its reading from documents and its text.
#define KUBE_JSON_DECLARE(Type)                                \
    void to_json(nlohmann::json& j, const Type& value);        \
    void from_json(const nlohmann::json& j, Type& value);      \
    void read_json(const ::kube::JsonValue& v, Type& value);   \
    void write_json(std::string& out, const Type& value)

// Defines the pair for a record that has a describe() overload visible at this point.
// The reading from documents needs kube/core/json_dom.hpp included.
#define KUBE_JSON_DEFINE(Type)                                                                      \
    void to_json(nlohmann::json& j, const Type& value) { ::kube::json_io::write(j, value); }       \
    void from_json(const nlohmann::json& j, Type& value) { ::kube::json_io::read(j, value); }      \
    void read_json(const ::kube::JsonValue& v, Type& value) { ::kube::json_io::read_dom(v, value); } \
    void write_json(std::string& out, const Type& value) { ::kube::json_io::write_text(out, value); }
