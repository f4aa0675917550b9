#pragma once
// The few cluster operations the apply sequence uses, on handles made for one call from a copy
// of the shared client. Private to the operator.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/core/cert_manager.hpp"
#include "kube/core/apps_v1.hpp"
#include "kube/core/core_v1.hpp"
#include "network_operator/controller.hpp"

namespace network_operator::cluster {

boost::asio::awaitable<Result<kube::Secret>> get_secret(const kube::Client& client, const std::string& ns,
                                                        const std::string& name);
boost::asio::awaitable<Result<std::optional<kube::PersistentVolumeClaim>>> find_pvc(const kube::Client& client,
                                                                                    const std::string& ns,
                                                                                    const std::string& name);
boost::asio::awaitable<Result<void>> create_pvc(const kube::Client& client, const std::string& ns,
                                                const kube::PersistentVolumeClaim& pvc);
boost::asio::awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                                           const kube::Certificate& object);
boost::asio::awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                                           const kube::ConfigMap& object);
boost::asio::awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                                           const kube::Deployment& object);
boost::asio::awaitable<Result<void>> apply(const kube::Client& client, const std::string& ns, const std::string& name,
                                           const kube::Service& object);
// Through a handle for a kind given at run time (the Route); `body` is JSON text.
boost::asio::awaitable<Result<void>> apply_dynamic(const kube::Client& client, const kube::Resource& resource,
                                                   const std::string& ns, const std::string& name, std::string body);
// `body` is the status document as JSON text.
boost::asio::awaitable<Result<void>> apply_network_status(const kube::Client& client, const std::string& ns,
                                                          const std::string& name, std::string body);

}  // namespace network_operator::cluster
