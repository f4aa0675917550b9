/*
 * Gives tests an in-process server: a registry, a store over it and the request handler on top,
 * loaded with the test definitions before the test body runs. A test builds a body with one of the
 * JSON helpers and sends it with call() or one of its short forms, which fills an HttpRequest,
 * passes it to the handler and turns the reply into a status and parsed JSON. What one call stores
 * is there for the next one in the same test, while each test has its own instance.
 */
#pragma once
// A store with the test CRDs, driven through Api::handle as a client would drive the server,
// without sockets.

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube_local/api.hpp"
#include "kube_local/yaml_json.hpp"

namespace kube_local::test {

using nlohmann::json;

// A status of 0 is no HTTP status: it marks a request that was answered with a watch instead of a
// reply.
struct Answer {
    int status = 0;
    json body;
};

// A CRD of a namespaced kind in example.kube-local.dev, version v1, whose openAPIV3Schema is
// `schema` (JSON text); the singular is the kind in lower case.
inline json example_crd(const std::string& kind, const std::string& plural, std::string_view schema) {
    std::string singular = kind;
    for (auto& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {{"apiVersion", "apiextensions.k8s.io/v1"},
            {"kind", "CustomResourceDefinition"},
            {"metadata", {{"name", plural + ".example.kube-local.dev"}}},
            {"spec",
             {{"group", "example.kube-local.dev"},
              {"scope", "Namespaced"},
              {"names", {{"plural", plural}, {"singular", singular}, {"kind", kind}}},
              {"versions",
               {{{"name", "v1"}, {"served", true}, {"storage", true},
                 {"schema", {{"openAPIV3Schema", json::parse(schema)}}}}}}}}};
}

inline const char* apply_type = "application/apply-patch+yaml";
inline const char* merge_type = "application/merge-patch+json";
inline const char* json_patch_type = "application/json-patch+json";

class StoreFixture : public ::testing::Test {
protected:
    explicit StoreFixture(RegistryOptions registry_options = {}, StoreOptions store_options = {})
        : registry(registry_options), store(registry, store_options), api(store) {
        // The path is relative, so the tests have to run from the directory that holds test/.
        std::ifstream in("test/crds/widgets.yaml");
        std::stringstream text;
        text << in.rdbuf();
        auto docs = parse_yaml_documents(text.str());
        EXPECT_TRUE(docs) << docs.error();
        for (const auto& d : *docs) {
            auto a = call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", d.dump());
            EXPECT_EQ(a.status, 201) << a.body.dump();
        }
    }

    Answer call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& content_type = "application/json", const std::string& accept = "application/json") {
        // With no fieldManager in the target, the user agent decides who owns the written fields:
        // store-test/1.0 gives the manager store-test, a name that tests look for.
        HttpRequest r{method, target, content_type, accept, "store-test/1.0", body};
        auto outcome = api.handle(r);
        auto* reply = std::get_if<HttpReply>(&outcome);
        if (!reply) return {0, json{{"watch", true}}};
        // Exceptions are off here, so a body that is not JSON comes back discarded and is handed
        // on as a JSON string.
        json j = json::parse(reply->body, nullptr, false);
        return {reply->status, j.is_discarded() ? json(reply->body) : j};
    }
    // The target must carry no query of its own, since ?fieldManager= is appended to it; force
    // takes fields over from other managers.
    Answer apply(const std::string& target, const json& body, const std::string& manager, bool force = false) {
        return call("PATCH", target + "?fieldManager=" + manager + (force ? "&force=true" : ""), body.dump(), apply_type);
    }
    Answer merge(const std::string& target, const json& body) { return call("PATCH", target, body.dump(), merge_type); }
    Answer get(const std::string& target) { return call("GET", target); }

    // The fieldsV1 of a manager's entry, or null.
    static json fields_of(const json& obj, const std::string& manager, const std::string& operation = "Apply") {
        for (const auto& e : obj["metadata"].value("managedFields", json::array()))
            if (e["manager"] == manager && e["operation"] == operation) return e["fieldsV1"];
        return nullptr;
    }

    // Members are built in this order: store takes registry and api takes store, so moving one up
    // would hand out an object not yet built.
    Registry registry;
    Store store;
    Api api;
};

inline const std::string cm_path = "/api/v1/namespaces/default/configmaps/";
inline const std::string widgets = "/apis/example.kube-local.dev/v1alpha1/namespaces/default/widgets";

inline json configmap(const std::string& name, const json& data) {
    return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
}

inline json widget(const std::string& name, const json& spec) {
    return {{"apiVersion", "example.kube-local.dev/v1alpha1"}, {"kind", "Widget"}, {"metadata", {{"name", name}}},
            {"spec", spec}};
}

}  // namespace kube_local::test
