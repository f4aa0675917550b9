#pragma once
// The cluster operations the operator makes, each on a handle scoped to one namespace and made
// for the call from a copy of the shared client. Private to the operator; every failure is the
// operator's `Kube` error.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/core/apps_v1.hpp"
#include "kube/core/cert_manager.hpp"
#include "kube/core/core_v1.hpp"
#include "kube/core/resource.hpp"

namespace kube {
class Client;
}

namespace bouncer::cluster {

template <typename T>
using Result = boost::asio::awaitable<std::expected<T, Error>>;

// Absent when the Secret does not exist; other failures are errors.
Result<std::optional<kube::Secret>> find_secret(const kube::Client& client, const std::string& ns,
                                                const std::string& name);
// A missing Secret is an error.
Result<kube::Secret> get_secret(const kube::Client& client, const std::string& ns, const std::string& name);

// Server-side apply with FIELD_MANAGER and force; the object sent back is not used.
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Secret& object);
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Certificate& object);
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::ConfigMap& object);
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Deployment& object);
Result<void> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                   const kube::Service& object);
// Through a handle for a kind given at run time, with a plain JSON body.
Result<void> apply_dynamic(const kube::Client& client, const kube::Resource& resource, const std::string& ns,
                           const std::string& name, const nlohmann::json& body);
// The same on a SojuBouncer's status subresource.
Result<void> apply_status(const kube::Client& client, const std::string& ns, const std::string& name,
                          const nlohmann::json& body);

// A JSON patch of a SojuBouncer (the finalizer operation's), failing with the client's own error.
boost::asio::awaitable<std::expected<void, kube::Error>> patch_bouncer(const kube::Client& client,
                                                                       const std::string& ns, std::string name,
                                                                       nlohmann::json patch);

// The SojuBouncer resource description (group, version, kind, plural).
const kube::Resource& bouncer_resource();

}  // namespace bouncer::cluster
