#pragma once
// Test objects: a_bouncer("demo").in("tenant").with_tls().with_route().deleting()

#include <string>

#include "constants.hpp"
#include "types.hpp"

namespace testing_support {

class BouncerBuilder {
public:
    explicit BouncerBuilder(std::string name) {
        b_.metadata.name = std::move(name);
        b_.metadata.namespace_ = "tenant";
        b_.metadata.uid = "0b8c5a2e-7d55-4a53-9a0d-3f4c1d2e5f60";
        b_.metadata.generation = 1;
        b_.spec.hostname = "irc.example.org";
        b_.spec.listeners = {bouncer::Listener{":6697", true, false}};
        b_.spec.tls = bouncer::TlsSpec{bouncer::IssuerRef{"letsencrypt", "ClusterIssuer"}, {"irc.example.org"}};
    }
    BouncerBuilder& in(std::string ns) {
        b_.metadata.namespace_ = std::move(ns);
        return *this;
    }
    BouncerBuilder& without_namespace() {
        b_.metadata.namespace_.reset();
        return *this;
    }
    BouncerBuilder& without_name() {
        b_.metadata.name.reset();
        return *this;
    }
    BouncerBuilder& without_uid() {
        b_.metadata.uid.reset();
        return *this;
    }
    BouncerBuilder& generation(std::optional<std::int64_t> g) {
        b_.metadata.generation = g;
        return *this;
    }
    // Only plain listeners and no certificate.
    BouncerBuilder& plain() {
        b_.spec.listeners = {bouncer::Listener{":6667", false, false}};
        b_.spec.tls.reset();
        return *this;
    }
    BouncerBuilder& listeners(std::vector<bouncer::Listener> l) {
        b_.spec.listeners = std::move(l);
        return *this;
    }
    BouncerBuilder& with_tls(std::vector<std::string> dns = {"irc.example.org"}) {
        b_.spec.tls = bouncer::TlsSpec{bouncer::IssuerRef{"letsencrypt", "ClusterIssuer"}, std::move(dns)};
        return *this;
    }
    BouncerBuilder& without_tls() {
        b_.spec.tls.reset();
        return *this;
    }
    BouncerBuilder& with_route(std::string host = "irc.example.org") {
        b_.spec.route = bouncer::RouteSpec{std::move(host)};
        return *this;
    }
    BouncerBuilder& with_auth(std::string url, std::optional<std::string> secret = std::nullopt) {
        b_.spec.auth = bouncer::AuthSpec{std::move(url), std::move(secret)};
        return *this;
    }
    BouncerBuilder& title(std::string t) {
        b_.spec.title = std::move(t);
        return *this;
    }
    BouncerBuilder& hostname(std::string h) {
        b_.spec.hostname = std::move(h);
        return *this;
    }
    BouncerBuilder& with_finalizer() {
        b_.metadata.finalizers = std::vector<std::string>{std::string(bouncer::FINALIZER_NAME)};
        return *this;
    }
    BouncerBuilder& deleting() {
        b_.metadata.deletion_timestamp = "2026-01-02T03:04:05Z";
        return *this;
    }
    BouncerBuilder& resources(bouncer::ResourceRequirements r) {
        b_.spec.resources = std::move(r);
        return *this;
    }

    bouncer::SojuBouncer build() const { return b_; }
    operator bouncer::SojuBouncer() const { return b_; }

private:
    bouncer::SojuBouncer b_;
};

inline BouncerBuilder a_bouncer(std::string name) { return BouncerBuilder(std::move(name)); }

}  // namespace testing_support
