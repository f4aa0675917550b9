#pragma once
// A fresh local API server per test (the CRDs of deploy/crds, namespaces made on first write),
// a Context whose client talks to it, and helpers to run a pass and read the request log.

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kube/client/config.hpp"
#include "kube/core/base64.hpp"
#include "kube_local/testing.hpp"
#include "local_api.hpp"
#include "network_operator/context.hpp"
#include "network_operator/types.hpp"

namespace network_operator::testing {

class WireTest : public ::testing::Test {
protected:
    void SetUp() override { restart_server(true); }

    void restart_server(bool routes) {
        ctx_.reset();
        api_.reset();
        server_.reset();
        const std::string crds = std::string(std::getenv("IRC_SOURCE_DIR")) + "/deploy/crds";
        auto s = kube_local::testing::LocalServer::start({.crds = crds, .routes = routes, .create_namespaces = true});
        ASSERT_TRUE(s) << s.error();
        server_ = std::move(*s);
        api_ = std::make_unique<LocalApi>(server_->address());
        auto config = kube::load_kubeconfig({server_->write_kubeconfig("tenant")});
        ASSERT_TRUE(config) << config.error().text();
        auto client = kube::Client::create(io_.get_executor(), *config);
        ASSERT_TRUE(client) << client.error().text();
        ctx_ = std::make_shared<const Context>(Context{*client, Settings{}});
        api_->clear_requests();
    }

    const LocalApi& api() const { return *api_; }
    std::shared_ptr<const Context> ctx() const { return ctx_; }

    boost::asio::io_context& io() { return io_; }

    // Runs one coroutine to its end on the client's io_context (the client's pooled
    // connections live there, so the context is shared by every step of a test).
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        // A context that ran out of work stays stopped until restarted.
        if (io_.stopped()) io_.restart();
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io_.run_one_for(std::chrono::milliseconds(50));
        return future.get();
    }

    // Writes the network to the server (so its status can be written) and answers it as the
    // runtime would deliver it: with the uid and generation the server gave it.
    std::shared_ptr<const ErgoNetwork> stored(const ErgoNetwork& network) {
        nlohmann::json body = network;
        body["metadata"].erase("uid");
        body["metadata"].erase("generation");
        body.erase("status");
        auto created = api_->create(
            "/apis/irc.hosting.dev/v1alpha1/namespaces/" + network.metadata.namespace_.value_or("default") +
                "/ergonetworks",
            body);
        auto read = created.get<ErgoNetwork>();
        if (network.metadata.generation != read.metadata.generation) read.metadata.generation = network.metadata.generation;
        api_->clear_requests();
        return std::make_shared<const ErgoNetwork>(std::move(read));
    }

    void secret(const std::string& name, const std::map<std::string, std::string>& data) {
        nlohmann::json encoded = nlohmann::json::object();
        for (const auto& [k, v] : data) encoded[k] = kube::base64_encode(v);
        api_->create("/api/v1/namespaces/tenant/secrets",
                     {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"data", encoded}});
        api_->clear_requests();
    }

    // "METHOD path" of every request since the last clear.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> out;
        for (const auto& r : api_->requests())
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }

private:
    boost::asio::io_context io_;
    std::unique_ptr<kube_local::testing::LocalServer> server_;
    std::unique_ptr<LocalApi> api_;
    std::shared_ptr<const Context> ctx_;
};

}  // namespace network_operator::testing
