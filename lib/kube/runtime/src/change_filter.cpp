#include "kube/runtime/change_filter.hpp"

#include <nlohmann/json.hpp>

namespace kube::runtime {
namespace {

// FNV-1a over the text form; objects are ordered maps, so the same content gives the same text.
struct Fnv {
    std::uint64_t h = 14695981039346656037ull;
    void add(std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xFF;  // separator, so that ("ab","c") and ("a","bc") differ
        h *= 1099511628211ull;
    }
};

}  // namespace

std::uint64_t change_digest(const nlohmann::json& object) {
    Fnv fnv;
    if (!object.is_object()) {
        fnv.add(object.dump());
        return fnv.h;
    }
    for (const auto& [key, value] : object.items()) {
        if (key == "status") continue;
        fnv.add(key);
        if (key == "metadata" && value.is_object()) {
            for (const auto& [mkey, mvalue] : value.items()) {
                if (mkey == "resourceVersion" || mkey == "managedFields") continue;
                fnv.add(mkey);
                fnv.add(mvalue.dump());
            }
        } else {
            fnv.add(value.dump());
        }
    }
    return fnv.h;
}

}  // namespace kube::runtime
