#include "kube/runtime/change_filter.hpp"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube::runtime {
namespace {

// FNV-1a over a walk of the value: type tags, keys and scalars, no text built on the way.
// Objects are ordered maps, so the same content always hashes the same.
struct Fnv {
    std::uint64_t h = 14695981039346656037ull;
    void byte(unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    }
    void bytes(std::string_view s) {
        for (unsigned char c : s) byte(c);
        byte(0xFF);  // separator, so that ("ab","c") and ("a","bc") differ
    }
    template <typename T>
    void raw(T v) {
        unsigned char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        for (unsigned char c : b) byte(c);
    }
    void value(const nlohmann::json& j) {
        byte(static_cast<unsigned char>(j.type()));
        switch (j.type()) {
            case nlohmann::json::value_t::object:
                for (const auto& [k, v] : j.items()) {
                    bytes(k);
                    value(v);
                }
                byte(0xFE);
                break;
            case nlohmann::json::value_t::array:
                for (const auto& v : j) value(v);
                byte(0xFE);
                break;
            case nlohmann::json::value_t::string: bytes(j.get_ref<const std::string&>()); break;
            case nlohmann::json::value_t::boolean: byte(j.get<bool>() ? 1 : 0); break;
            case nlohmann::json::value_t::number_integer: raw(j.get<std::int64_t>()); break;
            case nlohmann::json::value_t::number_unsigned: raw(j.get<std::uint64_t>()); break;
            case nlohmann::json::value_t::number_float: raw(j.get<double>()); break;
            default: break;
        }
    }
};

}  // namespace

std::uint64_t change_digest(const nlohmann::json& object) {
    Fnv fnv;
    if (!object.is_object()) {
        fnv.value(object);
        return fnv.h;
    }
    for (const auto& [key, value] : object.items()) {
        if (key == "status") continue;
        fnv.bytes(key);
        if (key == "metadata" && value.is_object()) {
            for (const auto& [mkey, mvalue] : value.items()) {
                if (mkey == "resourceVersion" || mkey == "managedFields") continue;
                fnv.bytes(mkey);
                fnv.value(mvalue);
            }
        } else {
            fnv.value(value);
        }
    }
    return fnv.h;
}

}  // namespace kube::runtime
