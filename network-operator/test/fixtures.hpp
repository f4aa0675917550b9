/*
 * Builds ErgoNetwork values in memory for tests. A builder starts from a small but complete
 * network; each chained call changes that one held object and returns the same builder by
 * reference, and build() or the implicit conversion copies the result out. Calls that write the
 * same field override each other, so the last one wins. full_network() runs such a chain and sets
 * the remaining spec parts through edit().
 */
#pragma once
// Chainable builders of ErgoNetwork objects for the tests:
//   network("demo").in("ns").with_tls().with_route("irc.demo.example").with_oper("demo-oper")

#include <string>

#include "network_operator/types.hpp"

namespace network_operator::testing {

class NetworkBuilder {
public:
    // The starting network already has its identity, a hostname and one plain listener, so a test
    // takes away what it wants missing. The uid is a fixed string because the expected owner
    // references in the resource tests spell out the same one.
    explicit NetworkBuilder(std::string name) {
        n_.metadata.name = std::move(name);
        n_.metadata.namespace_ = "tenant";
        n_.metadata.uid = "0b7c6f3e-1111-2222-3333-444455556666";
        n_.metadata.generation = 1;
        n_.spec.hostname = "irc.demo.example";
        n_.spec.listeners = {{":6667", false}};
    }
    NetworkBuilder& in(std::string ns) {
        n_.metadata.namespace_ = std::move(ns);
        return *this;
    }
    NetworkBuilder& without_namespace() {
        n_.metadata.namespace_.reset();
        return *this;
    }
    NetworkBuilder& without_name() {
        n_.metadata.name.reset();
        return *this;
    }
    NetworkBuilder& without_uid() {
        n_.metadata.uid.reset();
        return *this;
    }
    NetworkBuilder& generation(std::int64_t g) {
        n_.metadata.generation = g;
        return *this;
    }
    NetworkBuilder& without_generation() {
        n_.metadata.generation.reset();
        return *this;
    }
    NetworkBuilder& uid(std::string u) {
        n_.metadata.uid = std::move(u);
        return *this;
    }
    NetworkBuilder& hostname(std::string h) {
        n_.spec.hostname = std::move(h);
        return *this;
    }
    NetworkBuilder& listeners(std::vector<Listener> l) {
        n_.spec.listeners = std::move(l);
        return *this;
    }
    // A TLS listener on :6697 before the plain one, and a certificate from a ClusterIssuer.
    NetworkBuilder& with_tls() {
        // This replaces the whole list: listeners() called earlier is lost, and listeners() called
        // later drops these two ports but keeps the certificate settings.
        n_.spec.listeners = {{":6697", true}, {":6667", false}};
        n_.spec.tls = TlsSpec{{"letsencrypt", "ClusterIssuer"}, {"irc.demo.example"}};
        return *this;
    }
    NetworkBuilder& with_route(std::string host = "irc.demo.example") {
        n_.spec.route = RouteSpec{std::move(host)};
        return *this;
    }
    // Without a class the field stays unset, and the Deployment tests then expect the class
    // server-admin.
    NetworkBuilder& with_oper(std::string secret, std::optional<std::string> cls = std::nullopt) {
        n_.spec.oper_credentials = OperCredentials{std::move(secret), std::move(cls)};
        return *this;
    }
    NetworkBuilder& with_oauth2(std::string secret, std::optional<std::string> client_id = "ergo") {
        n_.spec.oauth2 = OAuth2Spec{"https://id.example/oauth2/introspect", std::move(secret), true, std::move(client_id)};
        return *this;
    }
    NetworkBuilder& with_storage(std::string size, std::optional<std::string> cls = std::nullopt) {
        n_.spec.storage = StorageSpec{std::move(size), std::move(cls)};
        return *this;
    }
    // Runs f at once on the held network, for fields that have no method here. f must take its
    // argument by reference, since a by-value parameter would compile and change only a copy.
    NetworkBuilder& edit(auto f) {
        f(n_);
        return *this;
    }
    ErgoNetwork build() const { return n_; }
    // Not explicit, so a builder chain can be passed directly where an ErgoNetwork is expected.
    operator ErgoNetwork() const { return n_; }

private:
    ErgoNetwork n_;
};

inline NetworkBuilder network(std::string name) { return NetworkBuilder(std::move(name)); }

// Every optional part of the spec set, with values that differ from every default.
inline ErgoNetwork full_network() {
    // The name is "full", so tests that compare with labels or object names for "demo" rename the
    // network first.
    return network("full")
        .with_tls()
        .with_route()
        .with_oper("full-oper", "chanop")
        .with_oauth2("full-oauth")
        .with_storage("5Gi", "fast")
        .edit([](ErgoNetwork& n) {
            n.spec.network_name = "FullNet";
            n.spec.resources = ResourceRequirements{ResourceList{"128Mi", "100m"}, ResourceList{"512Mi", "1"}};
            n.spec.cloaking = CloakingSpec{"full.cloak", 24, 48, 80};
            n.spec.max_sendq = "1M";
            n.spec.limits = LimitsSpec{31, 19, 149, 63, 389, 388, 387, 99, 98, 97, 1023, MultilineSpec{8192, 200}};
            n.spec.vhosts = VhostSpec{false, 32, "^[a-z.]+$"};
        });
}

}  // namespace network_operator::testing
