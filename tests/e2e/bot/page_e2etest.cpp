// The log page in a real browser: sign-in through a real OpenID provider, the stored lines, a
// line published while the page is open, and markup in messages shown as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "node_process.hpp"
#include "sign_in.hpp"
#include "support.hpp"

namespace {

using namespace bot_test;

// A free loopback port, for the one setting that must name the service's address before it
// exists: the provider sends the browser back to the redirect URL.
unsigned short free_port() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(LogPage, InChromium) {
    struct stat st{};
    if (stat("/usr/bin/chromium", &st) != 0) GTEST_SKIP() << "chromium is not installed";
    NodeProcess provider(source_path("bot/test/oidc_provider.mjs"), {"bot-client", "alice"});
    const auto info = nlohmann::json::parse(provider.read_line());
    const auto port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const bot::OidcConfig config{info["issuer"], "bot-client", "client-secret", origin + "/auth/callback"};

    Running maker;
    auto made = run_on(maker.ioc, bot::make_oidc_client(maker.ioc.get_executor(), config, std::string(40, 'z')));
    ASSERT_TRUE(made) << made.error();
    auto client = *made;
    Service service(
        client, [&](http::Router& router, const bot::AppState& state) { bot::add_sign_in_routes(router, state, client); },
        "127.0.0.1:" + std::to_string(port));
    service.add_bot("b1", "alice", "Alice's bot");
    service.add_log("b1", "info", "first stored", "2026-12-20 01:02:03+00");
    service.add_log("b1", "error", "<img src=x onerror=alert(1)>", "2026-12-20 01:02:04+00");

    NodeProcess browser(source_path("tests/e2e/bot/page.mjs"), {origin + "/bots/b1/logs"});
    ASSERT_EQ(browser.read_line(std::chrono::seconds(120)), "open");
    const std::string live = "live <b>line</b> & more";
    service.publish("b1", "info", live);
    browser.write_line(live);
    EXPECT_EQ(browser.read_line(std::chrono::seconds(120)), "ok");
}

}  // namespace
