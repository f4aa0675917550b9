/*
 * Turns each request into one call on a handle built for that call, and wraps a client failure in
 * the operator's own error, except in patch_bouncer, which passes it on. Typed objects are encoded
 * to JSON text in one shared template; kinds given at run time and status documents arrive as JSON
 * values. An awaitable does nothing until it is awaited, and reference parameters are not copied
 * into it, so the client, names and bodies must outlive the await.
 */
#include "cluster.hpp"

#include "constants.hpp"
#include "kube/client/client.hpp"
#include "types.hpp"

namespace bouncer::cluster {

namespace {

// The objects the server sends back are not used, so they are read but not parsed.
template <typename T>
Result<void> apply_typed(const kube::Client& client, const std::string& ns, const std::string& name, const T& object) {
    // The resource description comes from the object's type, so the overloads below need no
    // argument for it.
    kube::DynamicApi api(client, T::resource(), ns);
    kube::JsonText body{kube::encode_text(object)};
    auto applied = co_await api.apply_discard(name, std::move(body), std::string(FIELD_MANAGER));
    if (!applied) co_return std::unexpected(Error::kube(std::move(applied.error())));
    co_return std::expected<void, Error>{};
}

}  // namespace

const kube::Resource& bouncer_resource() { return SojuBouncer::resource(); }

// Success has two forms, a Secret or an empty optional, so a caller tests the outer result first
// and the optional second.
Result<std::optional<kube::Secret>> find_secret(const kube::Client& client, const std::string& ns,
                                                const std::string& name) {
    kube::Api<kube::Secret> api(client, ns);
    auto found = co_await api.get_opt(name);
    if (!found) co_return std::unexpected(Error::kube(std::move(found.error())));
    co_return std::move(*found);
}

Result<kube::Secret> get_secret(const kube::Client& client, const std::string& ns, const std::string& name) {
    kube::Api<kube::Secret> api(client, ns);
    auto found = co_await api.get(name);
    if (!found) co_return std::unexpected(Error::kube(std::move(found.error())));
    co_return std::move(*found);
}

// Not a coroutine itself: it hands on the awaitable of apply_typed, which still refers to the
// caller's arguments. The same holds for the four overloads that follow.
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Secret& object) {
    return apply_typed(client, ns, name, object);
}
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Certificate& object) {
    return apply_typed(client, ns, name, object);
}
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::ConfigMap& object) {
    return apply_typed(client, ns, name, object);
}
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Deployment& object) {
    return apply_typed(client, ns, name, object);
}
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Service& object) {
    return apply_typed(client, ns, name, object);
}

// The body must already carry its apiVersion and kind, which server-side apply requires; this
// function adds nothing to it.
Result<void> apply_dynamic(const kube::Client& client, const kube::Resource& resource, const std::string& ns,
                           const std::string& name, const nlohmann::json& body) {
    kube::DynamicApi api(client, resource, ns);
    auto applied = co_await api.apply_discard(name, body, std::string(FIELD_MANAGER));
    if (!applied) co_return std::unexpected(Error::kube(std::move(applied.error())));
    co_return std::expected<void, Error>{};
}

// Going through the status subresource keeps this write away from the spec.
Result<void> apply_status(const kube::Client& client, const std::string& ns, const std::string& name,
                          const nlohmann::json& body) {
    kube::DynamicApi api(client, bouncer_resource(), ns);
    auto applied = co_await api.apply_status_discard(name, body, std::string(FIELD_MANAGER));
    if (!applied) co_return std::unexpected(Error::kube(std::move(applied.error())));
    co_return std::expected<void, Error>{};
}

// The name and patch are taken by value so that they live in the coroutine and can be moved into
// the call. The error stays a kube::Error because reconcile names that type when it starts the
// finalizer operation.
boost::asio::awaitable<std::expected<void, kube::Error>> patch_bouncer(const kube::Client& client,
                                                                       const std::string& ns, std::string name,
                                                                       nlohmann::json patch) {
    kube::DynamicApi api(client, bouncer_resource(), ns);
    auto patched = co_await api.patch_json(std::move(name), std::move(patch));
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    co_return std::expected<void, kube::Error>{};
}

}  // namespace bouncer::cluster
