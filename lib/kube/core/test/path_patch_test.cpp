/*
 * Compares the request paths, query strings and JSON Patch bodies built for the API server with
 * literal text. Paths are made from a Resource with a namespace and a name, queries from the
 * members set in a Query, and patches from the finalizer list as it was last read. The functions
 * tested only turn values into text or JSON, so no server is needed.
 */
#include "kube/core/path.hpp"
#include "kube/core/patch.hpp"

#include <gtest/gtest.h>

#include "kube/core/records.hpp"

namespace kube {
namespace {

TEST(Paths, ObjectCollectionAndSubresource) {
    // The last value tells whether the kind lives in a namespace. It is false for crd, so its path
    // leaves out the namespace even when one is given.
    const Resource route{"route.openshift.io", "v1", "Route", "routes", true};
    const Resource bouncer{"irc.hosting.dev", "v1alpha1", "SojuBouncer", "sojubouncers", true};
    const Resource crd{"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions", false};
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    // A resource with no group goes under /api/v1, one with a group under /apis with group and
    // version, as in /apis/apps/v1. Without a namespace the "namespaces/ns" part is dropped, which
    // addresses the collection across all of them. Escaping works byte by byte: the two bytes of é
    // become %C3%A9, and a space becomes %20 and not a plus sign.
    const Case cases[] = {
        {"secret", object_path(Secret::resource(), "ns", "db"), "/api/v1/namespaces/ns/secrets/db"},
        {"configmap", object_path(ConfigMap::resource(), "ns", "c"), "/api/v1/namespaces/ns/configmaps/c"},
        {"service", object_path(Service::resource(), "ns", "s"), "/api/v1/namespaces/ns/services/s"},
        {"pvc", object_path(PersistentVolumeClaim::resource(), "ns", "p"),
         "/api/v1/namespaces/ns/persistentvolumeclaims/p"},
        {"deployment", object_path(Deployment::resource(), "ns", "d"), "/apis/apps/v1/namespaces/ns/deployments/d"},
        {"lease", object_path(Lease::resource(), "ns", "l"), "/apis/coordination.k8s.io/v1/namespaces/ns/leases/l"},
        {"certificate", object_path(Certificate::resource(), "ns", "c"),
         "/apis/cert-manager.io/v1/namespaces/ns/certificates/c"},
        {"route", object_path(route, "ns", "r"), "/apis/route.openshift.io/v1/namespaces/ns/routes/r"},
        {"collection", collection_path(Secret::resource(), "ns"), "/api/v1/namespaces/ns/secrets"},
        {"all namespaces", collection_path(bouncer, std::nullopt), "/apis/irc.hosting.dev/v1alpha1/sojubouncers"},
        {"core all namespaces", collection_path(Secret::resource(), std::nullopt), "/api/v1/secrets"},
        {"status", subresource_path(bouncer, "ns", "b", "status"),
         "/apis/irc.hosting.dev/v1alpha1/namespaces/ns/sojubouncers/b/status"},
        {"cluster scoped ignores namespace", object_path(crd, "ns", "sojubouncers.irc.hosting.dev"),
         "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/sojubouncers.irc.hosting.dev"},
        // A name can never climb out of its segment or start a query.
        {"hostile name", object_path(Secret::resource(), "a/b", "../x?y=1#z"),
         "/api/v1/namespaces/a%2Fb/secrets/..%2Fx%3Fy%3D1%23z"},
        {"non-ascii", object_path(Secret::resource(), "ns", "\xc3\xa9 x"), "/api/v1/namespaces/ns/secrets/%C3%A9%20x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Paths, QueryString) {
    struct Case {
        const char* name;
        Query q;
        const char* want;
    };
    // Members that are not set are left out, and a query with none set gives an empty string
    // without the question mark. Being set counts and not the value, so force = false is still
    // written. A plus sign in a continue token has to become %2B, because servers commonly read a
    // bare plus in a query as a space.
    const Case cases[] = {
        {"empty", {}, ""},
        {"apply", {.field_manager = "bouncer-operator", .force = true}, "?fieldManager=bouncer-operator&force=true"},
        {"watch",
         {.watch = true, .resource_version = "41", .allow_watch_bookmarks = true, .timeout_seconds = 290},
         "?watch=true&resourceVersion=41&allowWatchBookmarks=true&timeoutSeconds=290"},
        {"selectors encoded",
         {.label_selector = "app in (a,b),tier!=x", .field_selector = "metadata.name=demo"},
         "?labelSelector=app%20in%20%28a%2Cb%29%2Ctier%21%3Dx&fieldSelector=metadata.name%3Ddemo"},
        {"hostile value", {.field_manager = "m&force=true"}, "?fieldManager=m%26force%3Dtrue"},
        {"paging", {.limit = 500, .continue_token = "a+b/c="}, "?limit=500&continue=a%2Bb%2Fc%3D"},
        {"force false", {.force = false}, "?force=false"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_string(c.q), c.want) << c.name;
}

TEST(Patches, FinalizerAdd) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> current;
        const char* want;
    };
    // A JSON Patch is applied in order and as a whole, so the leading test makes it fail if the
    // list has changed since it was read, instead of working on a stale view. The pointer ending
    // in "/-" appends, which needs an existing array; for an absent list the whole array is added
    // instead.
    const Case cases[] = {
        {"absent list is tested as null and created",
         std::nullopt,
         R"([{"op":"test","path":"/metadata/finalizers","value":null},)"
         R"({"op":"add","path":"/metadata/finalizers","value":["irc.hosting.dev/tenant-db"]}])"},
        {"empty list is tested as [] and appended to",
         std::vector<std::string>{},
         R"([{"op":"test","path":"/metadata/finalizers","value":[]},)"
         R"({"op":"add","path":"/metadata/finalizers/-","value":"irc.hosting.dev/tenant-db"}])"},
        {"existing list is tested whole and appended to",
         std::vector<std::string>{"other/x", "b/y"},
         R"([{"op":"test","path":"/metadata/finalizers","value":["other/x","b/y"]},)"
         R"({"op":"add","path":"/metadata/finalizers/-","value":"irc.hosting.dev/tenant-db"}])"},
    };
    // Comparing text works because nlohmann keeps object members sorted by name, so op, path and
    // value come out in this order.
    for (const auto& c : cases)
        EXPECT_EQ(finalizer_add_patch(c.current, "irc.hosting.dev/tenant-db").dump(), c.want) << c.name;
}

// The test on the same position comes first: if the list has shifted and position 2 now holds
// another name, the patch fails and does not remove somebody else's finalizer.
TEST(Patches, FinalizerRemoveByPosition) {
    // Finalizer names are values, never escaped; only the pointer carries the index.
    EXPECT_EQ(finalizer_remove_patch(2, "irc.hosting.dev/tenant-db").dump(),
              R"([{"op":"test","path":"/metadata/finalizers/2","value":"irc.hosting.dev/tenant-db"},)"
              R"({"op":"remove","path":"/metadata/finalizers/2"}])");
}

TEST(Patches, PointerEscape) {
    EXPECT_EQ(json_pointer_escape("example.com/x"), "example.com~1x");
    // The tilde has to be escaped before the slash. The other way round, the "~1" made from a
    // slash would have its own tilde escaped again and become "~01".
    EXPECT_EQ(json_pointer_escape("a~b/c"), "a~0b~1c");
    EXPECT_EQ(json_pointer_escape("plain"), "plain");
}

}  // namespace
}  // namespace kube
