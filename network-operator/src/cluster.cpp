/*
 * Wraps the Kubernetes client in short coroutines that each make one request and return the
 * operator's own Result. A function builds an API handle from the passed client, awaits one call
 * on it and turns a client error into Error::kube, so callers meet a single error type. Reads give
 * back a typed object; writes send JSON text and return only success or failure. The typed apply
 * overloads share one template, and all applies go out under the same field manager.
 */
#include "cluster.hpp"

#include "kube/client/client.hpp"
#include "network_operator/constants.hpp"

namespace network_operator::cluster {

using boost::asio::awaitable;

namespace {

// Built on first use and then shared by all applies. Being static, it stays valid while a
// coroutine that holds the reference is suspended.
const std::string& manager() {
    static const std::string m(FIELD_MANAGER);
    return m;
}

// The object the server sends back is not used, so it is read but not parsed.
template <typename T>
awaitable<Result<void>> apply_typed(const kube::Client& client, const std::string& ns, const std::string& name,
                                    const T& object) {
    // The resource description comes from T at compile time, so the untyped handle serves each
    // typed overload.
    kube::DynamicApi api(client, T::resource(), ns);
    kube::JsonText body{kube::encode_text(object)};
    auto r = co_await api.apply_discard(name, std::move(body), manager());
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return Result<void>{};
}

}  // namespace

awaitable<Result<kube::Secret>> get_secret(const kube::Client& client, const std::string& ns,
                                           const std::string& name) {
    kube::Api<kube::Secret> api(client, ns);
    auto r = co_await api.get(name);
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return std::move(*r);
}

// A claim that does not exist is a success holding an empty optional, which reconcile_apply takes
// as its cue to create one. Only a failed request is an error.
awaitable<Result<std::optional<kube::PersistentVolumeClaim>>> find_pvc(const kube::Client& client,
                                                                       const std::string& ns,
                                                                       const std::string& name) {
    kube::Api<kube::PersistentVolumeClaim> api(client, ns);
    auto r = co_await api.get_opt(name);
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return std::move(*r);
}

// This is a create, not an apply: the name comes from the claim's own metadata, and the server
// refuses a name already in use. A claim made between find_pvc and this call therefore ends in an
// error and is not overwritten.
awaitable<Result<void>> create_pvc(const kube::Client& client, const std::string& ns,
                                   const kube::PersistentVolumeClaim& pvc) {
    kube::DynamicApi api(client, kube::PersistentVolumeClaim::resource(), ns);
    kube::JsonText body{kube::encode_text(pvc)};
    auto r = co_await api.create_discard(std::move(body));
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return Result<void>{};
}

// The arguments are references used across suspension points, so the caller must keep them alive
// until the await is over.
awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                              const kube::Certificate& object) {
    co_return co_await apply_typed(client, ns, name, object);
}
awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                              const kube::ConfigMap& object) {
    co_return co_await apply_typed(client, ns, name, object);
}
awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                              const kube::Deployment& object) {
    co_return co_await apply_typed(client, ns, name, object);
}
awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                              const kube::Service& object) {
    co_return co_await apply_typed(client, ns, name, object);
}

// The body is taken by value so that the coroutine owns the text while it is suspended. It is sent
// as given, without a check that it is valid JSON or matches `resource`.
awaitable<Result<void>> apply_dynamic(const kube::Client& client, const kube::Resource& resource,
                                      const std::string& ns, const std::string& name, std::string body) {
    kube::DynamicApi api(client, resource, ns);
    kube::JsonText text{std::move(body)};
    auto r = co_await api.apply_discard(name, std::move(text), manager());
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return Result<void>{};
}

// Goes through the status variant of apply, apart from the calls that write whole objects.
awaitable<Result<void>> apply_network_status(const kube::Client& client, const std::string& ns,
                                             const std::string& name, std::string body) {
    kube::DynamicApi api(client, ErgoNetwork::resource(), ns);
    kube::JsonText text{std::move(body)};
    auto r = co_await api.apply_status_discard(name, std::move(text), manager());
    if (!r) co_return std::unexpected(Error::kube(std::move(r.error())));
    co_return Result<void>{};
}

}  // namespace network_operator::cluster
