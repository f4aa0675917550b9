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
// fields over time), reads a JSON null as absent, and throws nlohmann::json::exception for a
// missing required member or a value of the wrong type; callers at a module border catch it
// (see kube/core/decode.hpp). The operators' own records may use the same helpers.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/base64.hpp"

namespace kube::json_io {

struct Writer {
    nlohmann::json& j;

    template <typename T>
    void operator()(const char* key, const std::optional<T>& v) {
        if (v) j[key] = *v;
    }
    template <typename T>
    void operator()(const char* key, const T& v) {
        j[key] = v;
    }
    // A member that is fixed for the record type (apiVersion, kind): written, never read.
    void constant(const char* key, std::string_view value) { j[key] = value; }
    // A map of raw bytes written as base64 text (Secret.data, ConfigMap.binaryData).
    void bytes(const char* key, const std::optional<std::map<std::string, std::string>>& v) {
        if (!v) return;
        auto& out = j[key] = nlohmann::json::object();
        for (const auto& [k, bytes] : *v) out[k] = base64_encode(bytes);
    }
};

struct Reader {
    const nlohmann::json& j;

    template <typename T>
    void operator()(const char* key, std::optional<T>& v) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            v.reset();
            return;
        }
        v = it->template get<T>();
    }
    template <typename T>
    void operator()(const char* key, T& v) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null())
            throw nlohmann::json::other_error::create(
                501, std::string("required member '") + key + "' is missing", &j);
        v = it->template get<T>();
    }
    void constant(const char*, std::string_view) {}
    void bytes(const char* key, std::optional<std::map<std::string, std::string>>& v);
};

template <typename R>
void write(nlohmann::json& j, const R& r) {
    j = nlohmann::json::object();
    Writer w{j};
    describe(w, r);
}

template <typename R>
void read(const nlohmann::json& j, R& r) {
    if (!j.is_object())
        throw nlohmann::json::type_error::create(302, std::string("expected an object, got ") + j.type_name(),
                                                 &j);
    r = R{};
    Reader rd{j};
    describe(rd, r);
}

}  // namespace kube::json_io

// Declares the pair of nlohmann hooks for a record; define them with json_io::write/read.
#define KUBE_JSON_DECLARE(Type)                           \
    void to_json(nlohmann::json& j, const Type& value);   \
    void from_json(const nlohmann::json& j, Type& value)

// Defines the pair for a record that has a describe() overload visible at this point.
#define KUBE_JSON_DEFINE(Type)                                                                   \
    void to_json(nlohmann::json& j, const Type& value) { ::kube::json_io::write(j, value); }    \
    void from_json(const nlohmann::json& j, Type& value) { ::kube::json_io::read(j, value); }
