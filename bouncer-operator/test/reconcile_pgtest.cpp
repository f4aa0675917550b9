// The reconcile loop over the wire: the local API server as the cluster, a throwaway PostgreSQL
// server as the shared tenant server. Each test calls `reconcile` the way the runtime would,
// with the object as the server holds it, and reads back the requests, objects and databases.

#include "controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bouncer_builder.hpp"
#include "cluster.hpp"
#include "constants.hpp"
#include "db.hpp"
#include "kube/client/client.hpp"
#include "kube_local/testing.hpp"
#include "log/log.hpp"
#include "pg/connection.hpp"
#include "pg/pool.hpp"
#include "pg/testing/server.hpp"
#include "run_sync.hpp"

namespace {

using nlohmann::json;
using testing_support::a_bouncer;
using testing_support::run_sync;
using namespace std::chrono_literals;

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string content_type;
    json body;
    int status = 0;
};

class Reconcile : public ::testing::Test {
public:
    boost::asio::io_context io;
    std::unique_ptr<kube_local::testing::LocalServer> server;
    std::optional<kube::Client> client;
    std::shared_ptr<bouncer::Context> ctx;

    void SetUp() override { start(true); }

    void start(bool routes) {
        ctx.reset();
        client.reset();
        server.reset();
        const char* source_dir = std::getenv("IRC_SOURCE_DIR");
        ASSERT_TRUE(source_dir) << "IRC_SOURCE_DIR is not set (ctest sets it)";
        std::string crds = std::string(source_dir) + "/deploy/crds";
        auto s = kube_local::testing::LocalServer::start({.crds = crds, .routes = routes, .create_namespaces = true});
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        kube::Config config;
        config.server = server->url();
        auto c = kube::Client::create(io.get_executor(), config);
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
        auto context = std::make_shared<bouncer::Context>(bouncer::Context{
            *client, pg::testing::server().host(), pg::testing::server().port(),
            pg::Pool::create(io.get_executor(), pg::testing::server().settings(), {.max_size = 2}), {}});
        context->settings.db_host = context->db_host;
        context->settings.db_port = context->db_port;
        context->settings.tenant_sslmode = "disable";
        ctx = context;
    }

    kube::DynamicApi bouncers(const std::string& ns) const {
        return kube::DynamicApi(*client, bouncer::cluster::bouncer_resource(), ns);
    }

    std::shared_ptr<const bouncer::SojuBouncer> create(const bouncer::SojuBouncer& b) {
        json body = b;
        body["metadata"].erase("uid");
        body["metadata"].erase("generation");
        auto made = run_sync(io, bouncers(*b.metadata.namespace_).create(body));
        EXPECT_TRUE(made) << made.error().text();
        return fetch(*b.metadata.namespace_, *b.metadata.name);
    }

    std::shared_ptr<const bouncer::SojuBouncer> fetch(const std::string& ns, const std::string& name) {
        auto got = run_sync(io, bouncers(ns).get_opt(name));
        EXPECT_TRUE(got) << got.error().text();
        if (!got || !*got) return nullptr;
        auto decoded = kube::decode<bouncer::SojuBouncer>(**got);
        EXPECT_TRUE(decoded) << decoded.error();
        return std::make_shared<const bouncer::SojuBouncer>(std::move(*decoded));
    }

    std::expected<bouncer::Action, bouncer::Error> pass(std::shared_ptr<const bouncer::SojuBouncer> b) {
        return run_sync(io, bouncer::reconcile(std::move(b), ctx));
    }
    std::expected<bouncer::Action, bouncer::Error> pass(const std::string& ns, const std::string& name) {
        auto b = fetch(ns, name);
        EXPECT_TRUE(b) << ns << "/" << name << " is gone";
        return pass(b);
    }

    json local(boost::beast::http::verb method, const std::string& path, const json& body = nullptr) {
        kube::Client::Request r;
        r.method = method;
        r.path_and_query = path;
        if (!body.is_null()) {
            r.body = body.dump();
            r.content_type = "application/json";
        }
        auto answer = run_sync(io, client->send(r));
        EXPECT_TRUE(answer) << answer.error().text();
        return answer.value_or(json());
    }
    std::vector<LoggedRequest> requests() {
        std::vector<LoggedRequest> out;
        const json log = local(boost::beast::http::verb::get, "/_local/requests");
        for (const auto& r : log["items"]) {
            LoggedRequest l{r.value("method", ""), r.value("path", ""), r.value("contentType", ""), nullptr,
                            r.value("status", 0)};
            auto text = r.value("body", "");
            if (!text.empty()) l.body = json::parse(text, nullptr, false);
            out.push_back(std::move(l));
        }
        return out;
    }
    // "METHOD path" of every request since the last clear.
    std::vector<std::string> request_lines() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    void clear_requests() { local(boost::beast::http::verb::delete_, "/_local/requests"); }
    void fault(const json& f) { local(boost::beast::http::verb::post, "/_local/faults", f); }

    template <typename T>
    std::optional<T> object(const std::string& ns, const std::string& name) {
        kube::Api<T> api(*client, ns);
        auto got = run_sync(io, api.get_opt(name));
        EXPECT_TRUE(got) << got.error().text();
        return got.value_or(std::nullopt);
    }
    std::optional<json> route(const std::string& ns, const std::string& name) {
        kube::DynamicApi api(*client, bouncer::resources::route_resource(), ns);
        auto got = run_sync(io, api.get_opt(name));
        if (!got) return std::nullopt;  // no Route API
        return *got;
    }
    void put_secret(const std::string& ns, const std::string& name, std::map<std::string, std::string> data) {
        kube::Secret s;
        s.metadata.name = name;
        s.metadata.namespace_ = ns;
        s.data = std::move(data);
        kube::Api<kube::Secret> api(*client, ns);
        auto made = run_sync(io, api.create(s));
        ASSERT_TRUE(made) << made.error().text();
    }

    bool tenant_login(const std::string& name, const std::string& password) {
        const auto id = bouncer::db::tenant_identifier(name);
        pg::ConnectParams p{pg::testing::server().host(), pg::testing::server().port(), id, password, id, ""};
        auto c = run_sync(io, pg::Connection::connect(io.get_executor(), pg::Settings::from(p), 30s));
        return c.has_value();
    }
    bool tenant_exists(const std::string& name) {
        auto r = run_sync(io, ctx->db_pool->query("SELECT count(*) FROM pg_database WHERE datname = $1",
                                                  bouncer::db::tenant_identifier(name)));
        EXPECT_TRUE(r) << r.error().text();
        return r && r->row(0).get<std::int64_t>(0).value_or(0) == 1;
    }
    std::string db_password(const std::string& ns, const std::string& name) {
        auto s = object<kube::Secret>(ns, name + "-db");
        EXPECT_TRUE(s && s->data && s->data->contains("password")) << name;
        return s && s->data ? s->data->at("password") : std::string();
    }

    static const bouncer::Condition& ready(const bouncer::SojuBouncer& b) {
        static const bouncer::Condition none;
        if (!b.status || b.status->conditions.size() != 1) {
            ADD_FAILURE() << "expected exactly one condition";
            return none;
        }
        return b.status->conditions.front();
    }
};

std::string ns_path(const std::string& ns, const std::string& plural, const std::string& name, bool core = true,
                    const std::string& group = "") {
    return (core ? "/api/v1" : "/apis/" + group) + "/namespaces/" + ns + "/" + plural + "/" + name;
}

TEST_F(Reconcile, ANewBouncerFromFinalizerToReadyAndTheSamePasswordAfter) {
    struct Case {
        const char* name;
        bouncer::SojuBouncer bouncer;
        bool oauth_secret;
    };
    const Case cases[] = {
        {"everything",
         a_bouncer("road-full").in("road").with_tls().with_route().with_auth("https://SSO.example/realms/a", "oauth"),
         true},
        {"nothing optional", a_bouncer("road-plain").in("road").plain(), false},
        {"auth without secret", a_bouncer("road-auth").in("road").with_auth("not even a url"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ns = "road", name = *c.bouncer.metadata.name;
        if (c.oauth_secret) put_secret(ns, "oauth", {{"client-id", "client"}, {"client-secret", "s3cr%t"}});
        auto created = create(c.bouncer);
        ASSERT_TRUE(created);
        clear_requests();

        // First pass: only the finalizer.
        logging::Capture first;
        auto one = pass(created);
        ASSERT_TRUE(one) << one.error().text();
        EXPECT_EQ(*one, bouncer::Action::await_change());
        auto lines = request_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "PATCH /apis/irc.hosting.dev/v1alpha1/namespaces/road/sojubouncers/" + name);
        EXPECT_TRUE(first.messages().empty());
        auto with_finalizer = fetch(ns, name);
        ASSERT_TRUE(with_finalizer->metadata.finalizers);
        EXPECT_EQ(*with_finalizer->metadata.finalizers, std::vector<std::string>{"irc.hosting.dev/tenant-database"});
        EXPECT_FALSE(with_finalizer->status);
        EXPECT_FALSE(object<kube::Secret>(ns, name + "-db"));

        // Second pass: the apply sequence, in its order.
        clear_requests();
        logging::Capture second;
        auto two = pass(with_finalizer);
        ASSERT_TRUE(two) << two.error().text();
        EXPECT_EQ(*two, bouncer::Action::requeue(300s));
        const bool tls = c.bouncer.spec.tls.has_value(), rt = c.bouncer.spec.route.has_value();
        std::vector<std::string> expected{"GET " + ns_path(ns, "secrets", name + "-db"),
                                          "PATCH " + ns_path(ns, "secrets", name + "-db")};
        if (tls) expected.push_back("PATCH " + ns_path(ns, "certificates", name + "-tls", false, "cert-manager.io/v1"));
        if (c.oauth_secret) expected.push_back("GET " + ns_path(ns, "secrets", "oauth"));
        expected.push_back("PATCH " + ns_path(ns, "configmaps", name + "-config"));
        expected.push_back("PATCH " + ns_path(ns, "deployments", name, false, "apps/v1"));
        expected.push_back("PATCH " + ns_path(ns, "services", name));
        if (rt) expected.push_back("PATCH " + ns_path(ns, "routes", name, false, "route.openshift.io/v1"));
        expected.push_back("PATCH " + ns_path(ns, "sojubouncers", name, false, "irc.hosting.dev/v1alpha1") + "/status");
        EXPECT_EQ(request_lines(), expected);
        for (const auto& r : requests())
            if (r.method == "PATCH") {
                EXPECT_EQ(r.content_type, "application/apply-patch+yaml") << r.path;
            }

        std::vector<std::string> events{"reconciling", "applied db secret"};
        if (tls) events.push_back("applied certificate");
        events.insert(events.end(), {"applied configmap", "applied deployment", "applied service"});
        if (rt) events.push_back("applied route");
        events.push_back("reconciled");
        EXPECT_EQ(second.messages(), events);
        EXPECT_EQ(second.events()[0].fields, (std::vector<std::pair<std::string, std::string>>{{"name", name}, {"namespace", ns}}));
        for (const auto& e : second.events()) EXPECT_EQ(e.field("name"), name) << e.message;

        // The status document has exactly three keys and one condition.
        auto status_write = requests().back();
        EXPECT_EQ(status_write.body.size(), 3u) << status_write.body.dump();
        EXPECT_EQ(status_write.body["apiVersion"], "irc.hosting.dev/v1alpha1");
        EXPECT_EQ(status_write.body["kind"], "SojuBouncer");
        auto after = fetch(ns, name);
        const auto& cond = ready(*after);
        EXPECT_EQ(cond.type_, "Ready");
        EXPECT_EQ(cond.status, "True");
        EXPECT_EQ(cond.reason, "Reconciled");
        EXPECT_EQ(cond.message, "all resources applied");
        EXPECT_EQ(after->status->observed_generation, after->metadata.generation);

        // The tenant accepts the Secret's password.
        const std::string password = db_password(ns, name);
        EXPECT_EQ(password.size(), 32u);
        EXPECT_TRUE(tenant_login(name, password));
        EXPECT_FALSE(route(ns, name).has_value() && !rt);
        EXPECT_EQ(object<kube::Certificate>(ns, name + "-tls").has_value(), tls);
        auto config = object<kube::ConfigMap>(ns, name + "-config")->data->at("config");
        EXPECT_EQ(config.find(password), std::string::npos);
        if (c.oauth_secret) {
            EXPECT_NE(config.find("auth oauth2 \"https://client:s3cr%25t@sso.example/realms/a\""), std::string::npos)
                << config;
        }
        if (c.bouncer.spec.auth && !c.bouncer.spec.auth->secret_ref) {
            EXPECT_NE(config.find("auth oauth2 \"not even a url\""), std::string::npos) << config;
        }
        auto hash = object<kube::Deployment>(ns, name)->spec->template_.metadata->annotations->at(
            "irc.hosting.dev/config-hash");

        // Third pass: the same password, the same configuration, a new transition time.
        auto three = pass(ns, name);
        ASSERT_TRUE(three) << three.error().text();
        EXPECT_EQ(db_password(ns, name), password);
        EXPECT_TRUE(tenant_login(name, password));
        auto later = fetch(ns, name);
        EXPECT_NE(ready(*later).last_transition_time, cond.last_transition_time);
        EXPECT_EQ(ready(*later).message, cond.message);
        EXPECT_EQ(object<kube::Deployment>(ns, name)->spec->template_.metadata->annotations->at(
                      "irc.hosting.dev/config-hash"),
                  hash);
    }
}

TEST_F(Reconcile, WithoutANamespaceNothingHappens) {
    auto b = std::make_shared<const bouncer::SojuBouncer>(a_bouncer("nowhere").without_namespace().with_finalizer());
    clear_requests();
    logging::Capture log;
    auto r = pass(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "missing field: metadata.namespace");
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(tenant_exists("nowhere"));
}

// The error a failed apply pass returns: Finalizer carrying the apply step's error.
const bouncer::Error& apply_error(const bouncer::Error& e) {
    EXPECT_TRUE(e.is<bouncer::Error::Finalizer>()) << e.text();
    const auto& f = *e.as<bouncer::Error::Finalizer>().error;
    EXPECT_EQ(f.kind, kube::runtime::FinalizerErrorKind::apply_failed);
    return *f.step_error;
}

TEST_F(Reconcile, FailuresAreShownOnTheStatusAndReturned) {
    struct Case {
        const char* name;
        bouncer::SojuBouncer bouncer;
        std::function<void(Reconcile&)> arrange;
        std::string message;  // the Ready condition's message; "" when no status is written
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string ns = "fail";
    const Case cases[] = {
        {"secret without password", a_bouncer("no-pw").in(ns).with_finalizer(),
         [&](Reconcile& t) { t.put_secret(ns, "no-pw-db", {{"uri", "x"}}); },
         "missing field: password key not found in existing db secret", {}, {"configmap no-pw-config"}},
        {"auth secret missing", a_bouncer("no-oauth").in(ns).with_finalizer().with_auth("https://sso.example/", "gone"),
         nullptr, "kubernetes error: secrets \"gone\" not found (NotFound, 404)", {"secret no-oauth-db"},
         {"configmap no-oauth-config"}},
        {"auth secret without data", a_bouncer("empty-oauth").in(ns).with_finalizer().with_auth("https://sso.example/", "empty"),
         [&](Reconcile& t) {
             kube::Secret s;
             s.metadata.name = "empty";
             s.metadata.namespace_ = ns;
             kube::Api<kube::Secret> api(*t.client, ns);
             ASSERT_TRUE(run_sync(t.io, api.create(s)));
         },
         "missing field: secret empty has no data", {"secret empty-oauth-db"}, {"configmap empty-oauth-config"}},
        {"deployment refused", a_bouncer("no-deploy").in(ns).with_finalizer().with_route(),
         [&](Reconcile& t) {
             t.fault({{"action", "fail"}, {"method", "PATCH"}, {"path", "/apis/apps/v1/*/no-deploy"}, {"count", 1},
                      {"status", 503}, {"reason", "ServiceUnavailable"}, {"message", "try later"}});
         },
         "kubernetes error: try later (ServiceUnavailable, 503)",
         {"secret no-deploy-db", "certificate no-deploy-tls", "configmap no-deploy-config"},
         {"service no-deploy", "route no-deploy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = *c.bouncer.metadata.name;
        auto created = create(c.bouncer);
        if (c.arrange) c.arrange(*this);
        auto r = pass(ns, name);
        ASSERT_FALSE(r);
        const auto& inner = apply_error(r.error());
        auto after = fetch(ns, name);
        EXPECT_EQ(ready(*after).status, "False");
        EXPECT_EQ(ready(*after).reason, "Error");
        EXPECT_EQ(ready(*after).message, inner.text());
        EXPECT_EQ(inner.text().substr(0, c.message.size()), c.message) << inner.text();
        auto exists = [&](const std::string& what) {
            auto space = what.find(' ');
            auto kind = what.substr(0, space), n = what.substr(space + 1);
            if (kind == "secret") return object<kube::Secret>(ns, n).has_value();
            if (kind == "certificate") return object<kube::Certificate>(ns, n).has_value();
            if (kind == "configmap") return object<kube::ConfigMap>(ns, n).has_value();
            if (kind == "service") return object<kube::Service>(ns, n).has_value();
            if (kind == "route") return route(ns, n).has_value();
            ADD_FAILURE() << what;
            return false;
        };
        for (const auto& p : c.present) EXPECT_TRUE(exists(p)) << p;
        for (const auto& a : c.absent) EXPECT_FALSE(exists(a)) << a;
    }
}

TEST_F(Reconcile, WithoutTheRouteApiEverythingElseIsApplied) {
    start(false);
    const std::string ns = "no-ocp";
    auto created = create(a_bouncer("routeless").in(ns).with_finalizer().with_route());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = pass(ns, "routeless");
        ASSERT_FALSE(r);
        const auto& inner = apply_error(r.error());
        ASSERT_TRUE(inner.is<bouncer::Error::Kube>()) << inner.text();
        EXPECT_EQ(inner.as<bouncer::Error::Kube>().error.code(), 404);
        EXPECT_EQ(ready(*fetch(ns, "routeless")).message, inner.text());
        EXPECT_TRUE(object<kube::Secret>(ns, "routeless-db"));
        EXPECT_TRUE(object<kube::Certificate>(ns, "routeless-tls"));
        EXPECT_TRUE(object<kube::ConfigMap>(ns, "routeless-config"));
        EXPECT_TRUE(object<kube::Deployment>(ns, "routeless"));
        EXPECT_TRUE(object<kube::Service>(ns, "routeless"));
    }
}

TEST_F(Reconcile, AFailedStatusWriteGetsTheSecondStatusWrite) {
    const std::string ns = "status";
    create(a_bouncer("st").in(ns).with_finalizer());
    fault({{"action", "fail"}, {"method", "PATCH"}, {"path", "*/sojubouncers/st/status"}, {"count", 1},
           {"status", 500}, {"reason", "InternalError"}, {"message", "status store down"}});
    clear_requests();
    logging::Capture log;
    auto r = pass(ns, "st");
    ASSERT_FALSE(r);
    const auto& inner = apply_error(r.error());
    EXPECT_EQ(inner.text(), "kubernetes error: status store down (InternalError, 500)");
    auto lines = request_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "PATCH /apis/irc.hosting.dev/v1alpha1/namespaces/status/sojubouncers/st/status"),
              2);
    const bouncer::Condition cond = ready(*fetch(ns, "st"));
    EXPECT_EQ(cond.status, "False");
    EXPECT_EQ(cond.message, inner.text());
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "reconciled"), 0);

    // Both the apply and the failure status write failing: the apply error is returned.
    fault({{"action", "fail"}, {"method", "PATCH"}, {"path", "*/services/st"}, {"count", 1}, {"status", 503},
           {"message", "services down"}});
    fault({{"action", "fail"}, {"method", "PATCH"}, {"path", "*/sojubouncers/st/status"}, {"count", 1},
           {"status", 500}, {"message", "status store down"}});
    auto both = pass(ns, "st");
    ASSERT_FALSE(both);
    EXPECT_NE(apply_error(both.error()).text().find("services down"), std::string::npos)
        << apply_error(both.error()).text();
    EXPECT_EQ(ready(*fetch(ns, "st")).message, cond.message) << "the status is as the earlier pass left it";
}

TEST_F(Reconcile, DeletionDropsTheTenantThenReleasesTheFinalizer) {
    const std::string ns = "del";
    create(a_bouncer("doomed").in(ns).with_finalizer());
    ASSERT_TRUE(pass(ns, "doomed"));
    const std::string password = db_password(ns, "doomed");
    ASSERT_TRUE(tenant_login("doomed", password));
    ASSERT_TRUE(run_sync(io, bouncers(ns).remove("doomed")));

    // The finalizer removal fails once: the tenant is gone already, the object stays.
    fault({{"action", "fail"}, {"method", "PATCH"}, {"path", "*/sojubouncers/doomed"}, {"count", 1},
           {"status", 503}, {"message", "busy"}});
    logging::Capture log;
    auto first = pass(ns, "doomed");
    ASSERT_FALSE(first);
    ASSERT_TRUE(first.error().is<bouncer::Error::Finalizer>());
    EXPECT_EQ(first.error().as<bouncer::Error::Finalizer>().error->kind,
              kube::runtime::FinalizerErrorKind::remove_failed);
    EXPECT_FALSE(tenant_exists("doomed"));
    EXPECT_FALSE(tenant_login("doomed", password));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"cleaning up", "deprovisioned tenant database"}));

    // Again, on the tenant already dropped: it succeeds and the object is released.
    clear_requests();
    auto second = pass(ns, "doomed");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, bouncer::Action::await_change());
    EXPECT_FALSE(fetch(ns, "doomed"));
    for (const auto& line : request_lines()) EXPECT_EQ(line.find("/status"), std::string::npos) << line;
}

TEST_F(Reconcile, CleanupWhileTheDatabaseIsDownKeepsTheFinalizer) {
    const std::string ns = "down";
    create(a_bouncer("patient").in(ns).with_finalizer());
    ASSERT_TRUE(pass(ns, "patient"));
    ASSERT_TRUE(run_sync(io, bouncers(ns).remove("patient")));
    ASSERT_TRUE(pg::testing::server().stop());
    auto failed = pass(ns, "patient");
    ASSERT_TRUE(pg::testing::server().start());
    ASSERT_FALSE(failed);
    const auto& f = *failed.error().as<bouncer::Error::Finalizer>().error;
    EXPECT_EQ(f.kind, kube::runtime::FinalizerErrorKind::cleanup_failed);
    EXPECT_TRUE(f.step_error->is<bouncer::Error::Db>()) << f.step_error->text();
    auto still = fetch(ns, "patient");
    ASSERT_TRUE(still);
    EXPECT_TRUE(kube::has_finalizer(still->metadata, "irc.hosting.dev/tenant-database"));
    EXPECT_EQ(ready(*still).status, "True") << "no status is written during deletion";

    auto later = pass(ns, "patient");
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_FALSE(fetch(ns, "patient"));
    EXPECT_FALSE(tenant_exists("patient"));
}

TEST_F(Reconcile, ABouncerOfTheSameNameInAnotherNamespaceIsRefused) {
    create(a_bouncer("clash").in("first").with_finalizer());
    ASSERT_TRUE(pass("first", "clash"));
    const std::string password = db_password("first", "clash");

    create(a_bouncer("clash").in("second").with_finalizer());
    auto refused = pass("second", "clash");
    ASSERT_FALSE(refused);
    EXPECT_EQ(apply_error(refused.error()).text(),
              "database error: tenant role soju_clash belongs to namespace first, not second");
    EXPECT_EQ(ready(*fetch("second", "clash")).message, apply_error(refused.error()).text());
    EXPECT_FALSE(object<kube::Secret>("second", "clash-db")) << "nothing is applied after a refused provisioning";
    EXPECT_TRUE(tenant_login("clash", password));

    // Deleting the refused one drops nothing and releases it.
    ASSERT_TRUE(run_sync(io, bouncers("second").remove("clash")));
    logging::Capture log;
    auto released = pass("second", "clash");
    ASSERT_TRUE(released) << released.error().text();
    EXPECT_FALSE(fetch("second", "clash"));
    EXPECT_TRUE(tenant_exists("clash"));
    EXPECT_TRUE(tenant_login("clash", password));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"cleaning up", "left tenant database of another namespace"}));
}

TEST_F(Reconcile, ADeletedDatabaseSecretGivesANewPasswordThatTheRoleAccepts) {
    const std::string ns = "regen";
    create(a_bouncer("fresh").in(ns).with_finalizer());
    ASSERT_TRUE(pass(ns, "fresh"));
    const std::string old_password = db_password(ns, "fresh");
    auto old_hash = object<kube::Deployment>(ns, "fresh")->spec->template_.metadata->annotations->at(
        "irc.hosting.dev/config-hash");
    kube::Api<kube::Secret> secrets(*client, ns);
    ASSERT_TRUE(run_sync(io, secrets.remove("fresh-db")));
    ASSERT_TRUE(pass(ns, "fresh"));
    const std::string new_password = db_password(ns, "fresh");
    EXPECT_NE(new_password, old_password);
    EXPECT_TRUE(tenant_login("fresh", new_password));
    EXPECT_FALSE(tenant_login("fresh", old_password));
    // The pods roll, or they would keep the old password.
    EXPECT_NE(object<kube::Deployment>(ns, "fresh")->spec->template_.metadata->annotations->at(
                  "irc.hosting.dev/config-hash"),
              old_hash);
}

TEST_F(Reconcile, LongestNameAndNamesWithDashes) {
    const std::string ns = "names";
    const std::string longest = "a" + std::string(61, '-') + "z";  // 63 characters
    for (const std::string& name : {longest, std::string("with-dash")}) {
        create(a_bouncer(name).in(ns).with_finalizer());
        auto r = pass(ns, name);
        ASSERT_TRUE(r) << name << ": " << r.error().text();
        EXPECT_TRUE(tenant_login(name, db_password(ns, name))) << name;
        EXPECT_LE(bouncer::db::tenant_identifier(name).size(), 63u);
    }
}

}  // namespace

namespace {

TEST_F(Reconcile, OAuth2UrlResolution) {
    const std::string ns = "oauth";
    put_secret(ns, "neither", {{"unrelated", "x"}});
    put_secret(ns, "only-secret", {{"client-secret", "s3cret"}});
    put_secret(ns, "reserved", {{"client-id", "id@x:y/z"}, {"client-secret", "p@ss:w/rd %41"}});
    put_secret(ns, "invalid-utf8", {{"client-id", "a\xff"}, {"client-secret", "\xc3"}});
    put_secret(ns, "full", {{"client-id", "client"}, {"client-secret", "secret"}});
    put_secret("elsewhere", "foreign", {{"client-id", "client"}, {"client-secret", "secret"}});
    struct Case {
        const char* name;
        std::optional<bouncer::AuthSpec> auth;
        std::optional<std::string> url;  // the result, when it succeeds
        std::string error = {};          // the error's text otherwise
        bool reads_secret = true;
    };
    const Case cases[] = {
        {"no auth", std::nullopt, std::nullopt, "", false},
        {"no secret: unchanged, even when invalid", bouncer::AuthSpec{"not a URL at all", std::nullopt},
         "not a URL at all", "", false},
        {"no secret: not normalised", bouncer::AuthSpec{"HTTPS://SSO.Example", std::nullopt}, "HTTPS://SSO.Example",
         "", false},
        {"neither key: normalised, old credentials gone", bouncer::AuthSpec{"HTTPS://old:pw@SSO.Example", "neither"},
         "https://sso.example/"},
        {"only the secret", bouncer::AuthSpec{"https://sso.example/realms/a", "only-secret"},
         "https://:s3cret@sso.example/realms/a"},
        {"reserved characters", bouncer::AuthSpec{"https://sso.example/", "reserved"},
         "https://id%40x%3Ay%2Fz:p%40ss%3Aw%2Frd%20%2541@sso.example/"},
        {"invalid utf-8", bouncer::AuthSpec{"https://sso.example/", "invalid-utf8"},
         "https://a%EF%BF%BD:%EF%BF%BD@sso.example/"},
        {"file scheme", bouncer::AuthSpec{"file:///etc/x", "full"}, std::nullopt, "missing field: cannot set username"},
        {"no host", bouncer::AuthSpec{"mailto:someone@sso.example", "full"}, std::nullopt,
         "missing field: cannot set username"},
        {"invalid url", bouncer::AuthSpec{"https://exa mple/", "full"}, std::nullopt,
         "missing field: invalid oauth2 url: invalid host"},
        {"secret missing, url invalid too: the secret comes first", bouncer::AuthSpec{"::", "absent"}, std::nullopt,
         "kubernetes error: secrets \"absent\" not found (NotFound, 404)"},
        {"secret in another namespace", bouncer::AuthSpec{"https://sso.example/", "foreign"}, std::nullopt,
         "kubernetes error: secrets \"foreign\" not found (NotFound, 404)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = a_bouncer("auth").in(ns).build();
        b.spec.auth = c.auth;
        clear_requests();
        logging::Capture log;
        auto got = run_sync(io, bouncer::resolve_auth_url(*client, ns, b));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.url);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
        EXPECT_EQ(requests().size(), c.reads_secret ? 1u : 0u);
        EXPECT_TRUE(log.messages().empty()) << "the URL may carry the client secret: nothing is logged";
    }
}

}  // namespace

namespace {

TEST(PasswordFromSecret, StringMapFirstThenBytesAsLossyText) {
    struct Case {
        const char* name;
        std::optional<kube::StringMap> string_data;
        std::optional<std::map<std::string, std::string>> data;
        std::optional<std::string> password;  // absent: the MissingField error
    };
    const Case cases[] = {
        {"bytes only", std::nullopt, std::map<std::string, std::string>{{"password", "abc"}}, "abc"},
        {"both maps: the string map wins", kube::StringMap{{"password", "text"}},
         std::map<std::string, std::string>{{"password", "bytes"}}, "text"},
        {"invalid utf-8 becomes U+FFFD", std::nullopt, std::map<std::string, std::string>{{"password", "a\xff"}},
         "a\xEF\xBF\xBD"},
        {"string map without the key", kube::StringMap{{"other", "x"}},
         std::map<std::string, std::string>{{"password", "bytes"}}, "bytes"},
        {"no password anywhere", kube::StringMap{{"other", "x"}}, std::map<std::string, std::string>{{"uri", "u"}},
         std::nullopt},
        {"no maps", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        kube::Secret s;
        s.string_data = c.string_data;
        s.data = c.data;
        auto got = bouncer::password_from_secret(s);
        if (c.password) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *c.password) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), "missing field: password key not found in existing db secret") << c.name;
        }
    }
}

}  // namespace
