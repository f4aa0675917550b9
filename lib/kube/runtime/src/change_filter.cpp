#include "kube/runtime/change_filter.hpp"

#include <cstring>
#include <string_view>

#include "kube/core/json_dom.hpp"

namespace kube::runtime {
namespace {

namespace dom = simdjson::dom;

// A 64-bit hash over a walk of the value: type tags, keys and scalars, no text built on the
// way. Strings are taken 8 bytes at a time, each word mixed in by a multiply and a shift
// (the digest only has to tell two versions of one object apart within this process).
struct Digest {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;

    void word(std::uint64_t w) {
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    void tag(unsigned char t) { word(0xFF00u | t); }
    // The length goes in too, so that ("ab","c") and ("a","bc") differ.
    void bytes(std::string_view s) {
        word(s.size());
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            word(w);
        }
        if (i < s.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, s.size() - i);
            word(w);
        }
    }
    template <typename T>
    void raw(T v) {
        std::uint64_t w = 0;
        std::memcpy(&w, &v, sizeof v);
        word(w);
    }
    // Objects are digested member by member and the members' digests added up, so the order
    // in which the server writes them does not matter.
    void value(dom::element e) {
        tag(static_cast<unsigned char>(e.type()));
        switch (e.type()) {
            case dom::element_type::OBJECT: {
                std::uint64_t sum = 0;
                for (dom::key_value_pair field : dom::object(e)) sum += member(field.key, field.value);
                word(sum);
                break;
            }
            case dom::element_type::ARRAY:
                for (dom::element item : dom::array(e)) value(item);
                tag(0xFE);
                break;
            case dom::element_type::STRING: bytes(std::string_view(e)); break;
            case dom::element_type::BOOL: word(bool(e) ? 1 : 0); break;
            case dom::element_type::INT64: raw(std::int64_t(e)); break;
            case dom::element_type::UINT64: raw(std::uint64_t(e)); break;
            case dom::element_type::DOUBLE: raw(double(e)); break;
            case dom::element_type::NULL_VALUE: break;
        }
    }

    static std::uint64_t member(std::string_view key, dom::element v) {
        Digest d;
        d.bytes(key);
        d.value(v);
        return d.h;
    }
};

}  // namespace

std::uint64_t change_digest(const JsonValue& object) {
    Digest d;
    if (!object) return d.h;
    const dom::element e = json_io::element_of(object);
    if (!e.is_object()) {
        d.value(e);
        return d.h;
    }
    std::uint64_t sum = 0;
    for (dom::key_value_pair field : dom::object(e)) {
        if (field.key == "status") continue;
        if (field.key == "metadata" && field.value.is_object()) {
            Digest meta;
            meta.bytes(field.key);
            std::uint64_t meta_sum = 0;
            for (dom::key_value_pair m : dom::object(field.value)) {
                if (m.key == "resourceVersion" || m.key == "managedFields") continue;
                meta_sum += Digest::member(m.key, m.value);
            }
            meta.word(meta_sum);
            sum += meta.h;
        } else {
            sum += Digest::member(field.key, field.value);
        }
    }
    d.word(sum);
    return d.h;
}

}  // namespace kube::runtime
