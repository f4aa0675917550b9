#include "kube/runtime/change_filter.hpp"

#include <bit>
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
        if (i < s.size()) word(tail(s, i));
    }
    // The last one to seven bytes from `i`, as the low bytes of a word (little-endian, the rest
    // zero), read in fixed-size loads: most keys and values end in such a tail, and a copy of
    // a variable length is a call.
    static std::uint64_t tail(std::string_view s, std::size_t i) {
        const std::size_t n = s.size() - i;
        if constexpr (std::endian::native != std::endian::little) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, n);
            return w;
        }
        if (s.size() >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + s.size() - 8, 8);
            return w >> (8 * (8 - n));
        }
        const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
        if (n >= 4) {
            std::uint32_t low, high;
            std::memcpy(&low, p, 4);
            std::memcpy(&high, p + n - 4, 4);
            return std::uint64_t(low) | (std::uint64_t(high) << (8 * (n - 4)));
        }
        return std::uint64_t(p[0]) | (std::uint64_t(p[n / 2]) << (8 * (n / 2))) | (std::uint64_t(p[n - 1]) << (8 * (n - 1)));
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

// Members of metadata the digest leaves out: those that change with every write (and start no
// pass), and those that cannot change while the object is the same one: its name and namespace
// are its key, and its creation time goes with its uid, which is digested.
bool skipped_in_metadata(std::string_view key) {
    switch (key.size()) {
        case 4: return key == "name";
        case 9: return key == "namespace";
        case 13: return key == "managedFields";
        case 15: return key == "resourceVersion";
        case 17: return key == "creationTimestamp";
        default: return false;
    }
}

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
                if (skipped_in_metadata(m.key)) continue;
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
