#include "kube/runtime/change_filter.hpp"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube::runtime {
namespace {

// A 64-bit hash over a walk of the value: type tags, keys and scalars, no text built on the
// way. Strings are taken 8 bytes at a time, each word mixed in by a multiply and a shift
// (the digest only has to tell two versions of one object apart within this process).
// Objects are ordered maps, so the same content always hashes the same.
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
    void value(const nlohmann::json& j) {
        tag(static_cast<unsigned char>(j.type()));
        switch (j.type()) {
            case nlohmann::json::value_t::object:
                for (const auto& [k, v] : j.get_ref<const nlohmann::json::object_t&>()) {
                    bytes(k);
                    value(v);
                }
                tag(0xFE);
                break;
            case nlohmann::json::value_t::array:
                for (const auto& v : j.get_ref<const nlohmann::json::array_t&>()) value(v);
                tag(0xFE);
                break;
            case nlohmann::json::value_t::string: bytes(j.get_ref<const std::string&>()); break;
            case nlohmann::json::value_t::boolean: word(j.get<bool>() ? 1 : 0); break;
            case nlohmann::json::value_t::number_integer: raw(j.get<std::int64_t>()); break;
            case nlohmann::json::value_t::number_unsigned: raw(j.get<std::uint64_t>()); break;
            case nlohmann::json::value_t::number_float: raw(j.get<double>()); break;
            default: break;
        }
    }
};

}  // namespace

std::uint64_t change_digest(const nlohmann::json& object) {
    Digest d;
    if (!object.is_object()) {
        d.value(object);
        return d.h;
    }
    for (const auto& [key, value] : object.get_ref<const nlohmann::json::object_t&>()) {
        if (key == "status") continue;
        d.bytes(key);
        if (key == "metadata" && value.is_object()) {
            for (const auto& [mkey, mvalue] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (mkey == "resourceVersion" || mkey == "managedFields") continue;
                d.bytes(mkey);
                d.value(mvalue);
            }
        } else {
            d.value(value);
        }
    }
    return d.h;
}

}  // namespace kube::runtime
