#pragma once
// The third reading of a record's description (beside json_io's Reader and TextWriter): the
// record is read from a parsed document (json_doc.hpp) where its members lie, with the same
// outcome as reading the nlohmann tree of the same text: members it does not know are ignored,
// a JSON null reads as absent, a repeated member keeps its last value, and failures are
// DecodeErrors with the same paths and texts. Includes simdjson: only for the files that define
// records' readings (KUBE_JSON_DEFINE) and the few that look into documents.

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_io.hpp"

namespace kube::json_io {

namespace dom = simdjson::dom;

static_assert(std::is_trivially_copyable_v<dom::element> && sizeof(dom::element) == 16);

struct DomAccess {
    static dom::element element(const JsonValue& v) {
        dom::element e;
        std::memcpy(static_cast<void*>(&e), v.element_, sizeof e);
        return e;
    }
    static JsonValue value(dom::element e, const ReadOptions& options) {
        JsonValue v;
        std::memcpy(v.element_, static_cast<const void*>(&e), sizeof e);
        v.options_ = options;
        v.valid_ = true;
        return v;
    }
};

inline dom::element element_of(const JsonValue& v) { return DomAccess::element(v); }
inline JsonValue value_of(dom::element e, const ReadOptions& options) { return DomAccess::value(e, options); }

// nlohmann's names of the JSON types, as its messages give them.
inline const char* type_name(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT: return "object";
        case dom::element_type::ARRAY: return "array";
        case dom::element_type::STRING: return "string";
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE: return "number";
        case dom::element_type::BOOL: return "boolean";
        case dom::element_type::NULL_VALUE: return "null";
    }
    return "null";
}

// The member `key` of `object`; the last one when the key is repeated (as in the tree).
inline bool find_member(dom::object object, std::string_view key, dom::element& out) {
    bool found = false;
    for (dom::key_value_pair field : object) {
        if (field.key.size() == key.size() && std::memcmp(field.key.data(), key.data(), key.size()) == 0) {
            out = field.value;
            found = true;
        }
    }
    return found;
}

namespace detail {

// The number as nlohmann writes it, for messages.
inline std::string integer_text(dom::element e) {
    switch (e.type()) {
        case dom::element_type::INT64: return std::to_string(std::int64_t(e));
        case dom::element_type::UINT64: return std::to_string(std::uint64_t(e));
        default: return nlohmann::json(double(e)).dump();
    }
}

template <typename T>
void read_integer(dom::element e, T& out) {
    using limits = std::numeric_limits<T>;
    bool in_range = false;
    if (e.type() == dom::element_type::INT64) {
        const std::int64_t n = std::int64_t(e);
        if constexpr (std::is_signed_v<T>)
            in_range = n >= static_cast<std::int64_t>(limits::min()) && n <= static_cast<std::int64_t>(limits::max());
        else
            in_range = n >= 0 && static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(limits::max());
        if (in_range) out = static_cast<T>(n);
    } else if (e.type() == dom::element_type::UINT64) {
        const std::uint64_t n = std::uint64_t(e);
        in_range = n <= static_cast<std::uint64_t>(limits::max());
        if (in_range) out = static_cast<T>(n);
    } else if (e.type() != dom::element_type::DOUBLE) {
        throw DecodeError("", std::string("type must be number, but is ") + type_name(e));
    }
    if (!in_range) throw DecodeError("", integer_range_text<T>() + ", but is " + integer_text(e));
}

}  // namespace detail

// One value read from the document; the same rules as json_io::detail::read_value.
template <typename T>
void read_dom_value(dom::element e, const ReadOptions& options, T& out);

// The members of one object, gathered in one walk, so that a description's lookups (a dozen
// for ObjectMeta) scan a small array instead of walking the tape each time.
class MemberIndex {
public:
    void gather(dom::object object) {
        object_ = object;
        count_ = 0;
        present_ = 0;
        for (dom::key_value_pair field : object) {
            if (count_ == CAPACITY) {
                count_ = OVERFLOW;
                return;
            }
            Member& m = members_[count_].m;
            m.key = field.key.data();
            m.tag = tag(field.key);
            m.value = field.value;
            present_ |= bit(m.tag);
            ++count_;
        }
    }
    // The member `key`; the last one when the key is repeated (as in the tree).
    [[gnu::always_inline]] bool find(std::string_view key, dom::element& out) const {
        if (count_ == OVERFLOW) return find_member(object_, key, out);
        const std::uint64_t t = tag(key);
        // Most of a description's members are absent from most objects: one test of a bit,
        // known where the key is a literal, turns nearly all of them away without a scan.
        if ((present_ & bit(t)) == 0) return false;
        for (std::size_t i = count_; i-- > 0;) {
            const Member& m = members_[i].m;
            if (m.tag == t && std::memcmp(m.key, key.data(), key.size()) == 0) {
                out = m.value;
                return true;
            }
        }
        return false;
    }

private:
    // A key's length and its first and last bytes in one word: one comparison passes over
    // nearly every other member, and only a likely match is compared byte by byte.
    [[gnu::always_inline]] static std::uint64_t tag(std::string_view key) {
        if (key.empty()) return 0;
        return key.size() | std::uint64_t(static_cast<unsigned char>(key.front())) << 48 |
               std::uint64_t(static_cast<unsigned char>(key.back())) << 56;
    }

    // One of 64 bits for a tag, for the set of tags present.
    [[gnu::always_inline]] static std::uint64_t bit(std::uint64_t tag) {
        return std::uint64_t{1} << ((tag * 0x9E3779B97F4A7C15ull) >> 58);
    }

    static constexpr std::size_t CAPACITY = 24;
    static constexpr std::size_t OVERFLOW = CAPACITY + 1;
    struct Member {
        const char* key;  // its length is in the tag
        std::uint64_t tag;
        dom::element value;
    };
    // Left unset until gathered: an index is made for every object read, and setting its
    // room first (the elements' constructors do) was more work than reading a small object.
    union Room {
        Room() {}
        Member m;
    };
    dom::object object_;
    std::size_t count_ = 0;
    std::uint64_t present_ = 0;
    Room members_[CAPACITY];
};

struct DomReader {
    MemberIndex members;
    ReadOptions options;

    // The lookups are made where describe() names the member, so that the key's length and
    // tag are known there; what is found is read out of line.
    template <detail::optional_member O>
    [[gnu::always_inline]] void operator()(std::string_view key, O& v) {
        dom::element value;
        if (!member(key, value)) {
            v.reset();
            return;
        }
        read_present(key, value, v);
    }
    template <detail::optional_member O>
    void read_present(std::string_view key, dom::element value, O& v) const {
        if constexpr (std::same_as<typename O::value_type, std::string>) {
            // Built from the text at once rather than assigned to an empty string; any other
            // type goes on to read(), which names it.
            std::string_view text;
            if (value.get_string().get(text) == simdjson::SUCCESS) {
                v.emplace(text);
                return;
            }
        }
        read(key, value, v.emplace());
    }
    template <detail::optional_tree_member O>
    [[gnu::always_inline]] void operator()(std::string_view key, O& v) {
        dom::element value;
        // The key first: it is known where the member is named, and a dropped member is not
        // looked for.
        if ((options.drop_managed_fields && key == "managedFields") || !member(key, value)) {
            v.reset();
            return;
        }
        read(key, value, v.emplace());
    }
    template <typename T>
    void operator()(std::string_view key, T& v) {
        dom::element value;
        if (!member(key, value)) throw DecodeError(std::string(key), "required member is missing");
        read(key, value, v);
    }
    void constant(std::string_view, std::string_view) {}
    template <typename T>
    void defaulted(std::string_view key, T& v) {
        dom::element value;
        if (!member(key, value)) {
            v = T{};
            return;
        }
        read(key, value, v);
    }
    void bytes(std::string_view key, std::optional<std::map<std::string, std::string>>& v);

protected:
    // The member's value; false when it is absent or JSON null.
    [[gnu::always_inline]] bool member(std::string_view key, dom::element& value) const {
        return members.find(key, value) && !value.is_null();
    }

    template <typename T>
    void read(std::string_view key, dom::element value, T& out) const {
        try {
            read_dom_value(value, options, out);
        } catch (DecodeError& e) {
            e.within(std::string(key));
            throw;
        }
    }
};

template <typename T>
void read_dom_value(dom::element e, const ReadOptions& options, T& out) {
    if constexpr (std::same_as<T, std::string>) {
        std::string_view s;
        if (e.get_string().get(s) != simdjson::SUCCESS)
            throw DecodeError("", std::string("type must be string, but is ") + type_name(e));
        out.assign(s.data(), s.size());
    } else if constexpr (std::same_as<T, bool>) {
        if (e.type() != dom::element_type::BOOL)
            throw DecodeError("", std::string("type must be boolean, but is ") + type_name(e));
        out = bool(e);
    } else if constexpr (std::is_integral_v<T>) {
        detail::read_integer(e, out);
    } else if constexpr (std::same_as<T, nlohmann::json>) {
        out = to_tree(value_of(e, ReadOptions{}));
    } else if constexpr (detail::is_optional<T>::value) {
        if (e.is_null()) {
            out.reset();
        } else {
            read_dom_value(e, options, out.emplace());
        }
    } else if constexpr (detail::is_vector<T>::value) {
        dom::array items;
        if (e.get_array().get(items) != simdjson::SUCCESS)
            throw DecodeError("", std::string("must be an array, but is ") + type_name(e));
        out.clear();
        out.reserve(items.size());
        std::size_t i = 0;
        for (dom::element item : items) {
            try {
                read_dom_value(item, options, out.emplace_back());
            } catch (DecodeError& err) {
                err.within("[" + std::to_string(i) + "]");
                throw;
            }
            ++i;
        }
    } else if constexpr (detail::is_string_map<T>::value) {
        dom::object members;
        if (e.get_object().get(members) != simdjson::SUCCESS)
            throw DecodeError("", std::string("type must be object, but is ") + type_name(e));
        out.clear();
        for (dom::key_value_pair field : members) {
            typename T::mapped_type item{};
            try {
                read_dom_value(field.value, options, item);
            } catch (DecodeError& err) {
                err.within(std::string(field.key));
                throw;
            }
            out.insert_or_assign(std::string(field.key), std::move(item));
        }
    } else if constexpr (detail::has_dom_form<T>) {
        read_json(value_of(e, options), out);
    } else {
        // A type read only from trees.
        try {
            out = to_tree(value_of(e, options)).template get<T>();
        } catch (const DecodeError&) {
            throw;
        } catch (const nlohmann::json::exception& err) {
            throw DecodeError("", detail::reason_of(err));
        }
    }
}

// Reads a record through its description with reader `Rd` (a DomReader, or one that adds kinds
// of member).
template <typename Rd = DomReader, typename R>
void read_dom(const JsonValue& v, R& r) {
    const dom::element e = element_of(v);
    dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS)
        throw DecodeError("", std::string("expected an object, got ") + type_name(e));
    // `r` is as R{} is (decode_into asks that of its caller, and a member read here belongs to
    // a record in that state, or is made for the read): a reader's defaults stand without a
    // second record being built and moved in at every level.
    Rd rd;
    rd.members.gather(object);
    rd.options = v.options();
    describe(rd, r);
}

}  // namespace kube::json_io
