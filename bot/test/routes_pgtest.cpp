/*
 * Sends real HTTP and WebSocket requests to a service backed by a database and checks the log
 * page, the live stream and their refusals. Each test builds its own Service, adds bots and log
 * rows, and then connects as a user, by cookie or bearer token. Stream tests open their clients
 * first and publish afterwards, and then read what arrives. What the server does after a client
 * has its answer or has left is polled for up to a time limit. Two tests break the database and
 * must restore it before they end.
 */
#include "routes/logs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>

#include "support.hpp"

namespace {

using namespace bot_test;

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". The needle must not be
// empty, or the search would never move forward.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

TEST(History, OwnerSeesNewest200InTimeOrderEscaped) {
    Service service;
    service.add_bot("b1", "alice", "Alice's <bot>");
    // 250 lines a second apart; the page shows the last 200, oldest first.
    for (int i = 0; i < 250; ++i) {
        // Entry 249 gets 01:04:09; the zeros added below keep minutes and seconds at two digits.
        const int minute = i / 60, second = i % 60;
        service.add_log("b1", "info", "line " + std::to_string(i),
                        "2026-12-20 01:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":" +
                            (second < 10 ? "0" : "") + std::to_string(second) + "+00");
    }
    service.add_log("b1", "error", "<img src=x onerror=alert(1)>", "2026-12-20 02:00:00.5+00");

    const auto page = http_get(service.port(), "/bots/b1/logs", {{"Cookie", "bot_session=user:alice"}});
    ASSERT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[beast::http::field::content_type], "text/html; charset=utf-8");
    const std::string csp{page["Content-Security-Policy"]};
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    // Without unsafe-inline a browser runs no script written into the page, even if some markup
    // slipped through the escaping.
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    const std::string& body = page.body();
    // Matches the tag only up to its class, so further attributes on the row do not matter.
    EXPECT_EQ(count_of(body, "<tr class=\"entry\""), 200);
    EXPECT_EQ(body.find(">line 50<"), std::string::npos);
    // line 51 is the oldest shown, the script line the newest, in time order.
    const auto first = body.find(">line 51<"), last = body.find(">line 249<"),
               script = body.find("&lt;img src=x onerror=alert(1)&gt;");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(script, std::string::npos);
    // Offsets in the body stand for order on the page: a smaller one means an earlier row.
    EXPECT_LT(first, last);
    EXPECT_LT(last, script);
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_NE(body.find("Alice&apos;s &lt;bot&gt;"), std::string::npos);
    // The half second shows only in the data-ts attribute; the visible time is cut to whole
    // seconds.
    EXPECT_NE(body.find("2026-12-20 02:00:00 UTC"), std::string::npos);
    EXPECT_NE(body.find("data-ts=\"2026-12-20T02:00:00.500Z\""), std::string::npos);
    EXPECT_NE(body.find("<script src=\"/static/logs.js\""), std::string::npos);
    // No script of its own in the page: the policy allows only the static file.
    EXPECT_EQ(count_of(body, "<script"), 1);
}

TEST(History, BotWithoutLinesShowsAnEmptyList) {
    Service service;
    service.add_bot("quiet", "alice");
    const auto page = http_get(service.port(), "/bots/quiet/logs", {{"Cookie", "bot_session=user:alice"}});
    ASSERT_EQ(page.result_int(), 200);
    // Having no lines is not an error: the owner gets 200 and a notice, unlike the 404 for a bot
    // that does not exist.
    EXPECT_EQ(count_of(page.body(), "<tr class=\"entry\""), 0);
    EXPECT_NE(page.body().find("No log lines yet."), std::string::npos);
}

TEST(LogRoutes, RefusalsComeInInputOrderWithEmptyBodies) {
    Service service;
    service.add_bot("b1", "alice");
    // Gives the bot some content that a refusal could leak, which the check for empty bodies would
    // notice.
    service.add_log("b1", "info", "secret line", "2026-12-20 01:02:03+00");
    const std::string alice = "bot_session=user:alice";
    // Adds headers to a complete set of handshake headers, so a case differs from a valid upgrade
    // only in what it names.
    auto ws = [&](Headers extra) {
        auto h = upgrade_headers();
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    };
    // The list is taken by value, so alice_ws stays whole for the cases after this one.
    auto without = [](Headers h, const std::string& name) {
        std::erase_if(h, [&](const auto& p) { return p.first == name; });
        return h;
    };
    // Replaces the value of a header already in the list; a name that is not there is left out,
    // not added.
    auto with = [](Headers h, const std::string& name, const std::string& value) {
        for (auto& p : h)
            if (p.first == name) p.second = value;
        return h;
    };
    const Headers alice_ws = ws({{"Cookie", alice}, {"Origin", service.origin}});
    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        int status;
    };
    // Several stream cases have two faults at once, and the status tells which check came first.
    // No sign-in and no upgrade gives 401, so sign-in comes before the handshake. No upgrade and a
    // missing bot gives 400, so the handshake comes before the lookup. The origin matters only to
    // cookies, which a browser sends by itself; a bearer token passes without one.
    const Case cases[] = {
        {"page, nobody signed in", "/bots/b1/logs", {}, 302},
        {"page, tampered cookie", "/bots/b1/logs", {{"Cookie", "bot_session=forged"}}, 302},
        {"page, bad bearer", "/bots/b1/logs", {{"Authorization", "Bearer nope"}}, 401},
        {"page, another user's bot", "/bots/b1/logs", {{"Cookie", "bot_session=user:bob"}}, 404},
        {"page, an admin and another user's bot", "/bots/b1/logs", {{"Cookie", "bot_session=admin:root"}}, 404},
        {"page, missing bot", "/bots/nope/logs", {{"Cookie", alice}}, 404},
        {"page, bearer of the owner", "/bots/b1/logs", {{"Authorization", "Bearer token:alice"}}, 200},
        {"stream, nobody signed in", "/bots/b1/logs/ws", ws({}), 401},
        {"stream, nobody signed in, no upgrade", "/bots/b1/logs/ws", {}, 401},
        {"stream, another user's bot", "/bots/b1/logs/ws", ws({{"Cookie", "bot_session=user:bob"}, {"Origin", service.origin}}), 404},
        {"stream, missing bot", "/bots/nope/logs/ws", alice_ws, 404},
        {"stream, no upgrade, missing bot", "/bots/nope/logs/ws", {{"Cookie", alice}}, 400},
        {"stream, no key, missing bot", "/bots/nope/logs/ws", without(alice_ws, "Sec-WebSocket-Key"), 400},
        {"stream, version 8, missing bot", "/bots/nope/logs/ws", with(alice_ws, "Sec-WebSocket-Version", "8"), 426},
        {"stream, cookie from another origin", "/bots/b1/logs/ws", with(alice_ws, "Origin", "http://evil.example"), 403},
        {"stream, cookie without origin", "/bots/b1/logs/ws", without(alice_ws, "Origin"), 403},
        {"stream, bearer without origin", "/bots/b1/logs/ws", ws({{"Authorization", "Bearer token:alice"}}), 101},
        {"stream, owner", "/bots/b1/logs/ws", alice_ws, 101},
    };
    for (const auto& c : cases) {
        const auto response = http_get(service.port(), c.target, c.headers);
        EXPECT_EQ(response.result_int(), c.status) << c.name;
        // A page has a body and an opened stream is no refusal, so neither belongs to the checks
        // below.
        if (c.status == 200 || c.status == 101) continue;
        EXPECT_TRUE(response.body().empty()) << c.name << ": " << response.body();
        if (c.status == 302) {
            // The login link carries the path asked for, percent-encoded, so the user can be sent
            // back to it; both redirect cases ask for the same path.
            EXPECT_EQ(response[beast::http::field::location], "/auth/login?next=%2Fbots%2Fb1%2Flogs") << c.name;
        }
        if (c.status == 426) {
            // A client that offers version 8 learns from this header which version it should use
            // instead.
            EXPECT_EQ(response["Sec-WebSocket-Version"], "13") << c.name;
        }
    }
}

TEST(LiveStream, EveryEntryReachesEverySubscriberInOrderAndNothingElse) {
    Service service;
    service.add_bot("b1", "alice");
    std::vector<std::unique_ptr<WsClient>> clients;
    // All three are connected before the first publish, because each is expected to receive all 50
    // entries.
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<WsClient>(service.port(), "/bots/b1/logs/ws", browser(service, "alice")));
    // Whatever a client sends is passed over unread, and changes nothing.
    clients[0]->ws.write(asio::buffer(std::string("hello?")));
    clients[1]->ws.ping({});

    // Message sizes on both sides of the frame's 7-bit, 16-bit and 64-bit length forms.
    const std::size_t padding[] = {0, 30, 60, 65'500, 70'000};
    // The limits are 125 and 65,535 bytes. Entry 2 passes the first, as its 60 padding characters
    // come on top of the JSON keys and the timestamp; entry 3 passes the second with 65,500.
    // publish returns the entry as sent, including a timestamp the test could not predict.
    std::vector<bot::LogEntry> sent;
    for (int i = 0; i < 50; ++i)
        sent.push_back(service.publish("b1", i % 2 ? "warn" : "info",
                                       "entry " + std::to_string(i) + std::string(padding[i % 5], 'x')));
    // The clients are read one after another, so entries for the last one must wait for its turn
    // without loss.
    for (auto& client : clients) {
        for (const auto& expected : sent) {
            auto text = client->read();
            ASSERT_TRUE(text);
            EXPECT_TRUE(client->last_was_text);
            const auto json = nlohmann::json::parse(*text);
            // Compares whole objects, so a missing or an additional key fails too, while the order
            // of keys does not matter.
            EXPECT_EQ(json, (nlohmann::json{{"bot_id", "b1"},
                                            {"level", expected.level},
                                            {"message", expected.message},
                                            {"timestamp", expected.timestamp}}));
        }
    }
    EXPECT_TRUE(std::regex_match(sent[0].timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << sent[0].timestamp;
    // Counts deliveries, not entries: 50 entries to 3 clients.
    EXPECT_EQ(service.web->entries_sent.value(), 150);

    // An entry JSON cannot carry is skipped; the next one still arrives.
    run_on(service.ioc, service.manager->broadcast(bot::LogEntry{"b1", "info", "bad \xff utf-8", "t"}));
    // The byte \xff occurs in no valid UTF-8. Reading this entry next shows that the bad one
    // neither ended the stream nor put anything in its place.
    service.publish("b1", "info", "after the bad one");
    for (auto& client : clients) {
        auto text = client->read();
        ASSERT_TRUE(text);
        EXPECT_EQ(nlohmann::json::parse(*text)["message"], "after the bad one");
    }
}

TEST(LiveStream, ASlowSubscriberIsCutOffWhileTheOthersAndTheProducerGoOn) {
    Service service;
    service.add_bot("b1", "alice");
    WsClient fast(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    // A small receive window and large entries: the slow client's stream backs up into the
    // channel while it reads nothing.
    WsClient slow(service.port(), "/bots/b1/logs/ws", browser(service, "alice"), 4096);
    // 600 entries of 16 KiB come to more than 9 MB, far beyond the slow client's 4096-byte window.
    const std::string filler(16 * 1024, 'x');
    constexpr int total = 600;

    std::atomic<int> fast_got{0};
    // The fast client has to read while entries are being published, or it would fall behind just
    // like the slow one.
    std::jthread fast_reader([&] {
        for (int i = 0; i < total; ++i) {
            auto text = fast.read();
            if (!text) return;
            // Leaves at the first gap or wrong entry, so the count reaches total only if the
            // sequence is unbroken.
            if (nlohmann::json::parse(*text)["message"] != std::to_string(i) + filler) return;
            ++fast_got;
        }
    });
    // Runs to its end although one subscriber reads nothing, which shows that a full stream does
    // not hold up the producer.
    for (int i = 0; i < total; ++i) service.publish("b1", "info", std::to_string(i) + filler);
    // The count is final only after the join.
    fast_reader.join();
    EXPECT_EQ(fast_got.load(), total);

    // Now the slow client reads: an unbroken prefix, then the end of the stream.
    int slow_got = 0;
    // slow_got is both the count so far and the number expected next, so a skipped entry fails at
    // once. The loop ends when read returns nothing.
    while (auto text = slow.read()) {
        ASSERT_EQ(nlohmann::json::parse(*text)["message"], std::to_string(slow_got) + filler);
        ++slow_got;
    }
    EXPECT_LT(slow_got, total);
    EXPECT_EQ(service.web->subscribers_lagged.value(), 1);
}

// Receivers on the bot's live channel: the streams' own and, while any stream is there, the one
// that waits for them all.
asio::awaitable<std::size_t> receivers_of(std::shared_ptr<bot::BotManager> manager, std::string bot_id) {
    // The manager and the id are parameters by value and so live in the coroutine itself;
    // references could dangle while it is suspended here.
    auto channels = co_await manager->log_channels.read();
    auto it = channels->find(bot_id);
    // A missing channel counts as 0, just like one that nobody listens to.
    co_return it == channels->end() ? 0 : it->second.receiver_count();
}

// Asks again until the count matches, because the server ends a stream some time after its client
// has gone. Returns false once the time limit passes without a match.
bool receivers_become(Service& service, std::size_t expected) {
    for (const auto until = std::chrono::steady_clock::now() + generous; std::chrono::steady_clock::now() < until;) {
        if (run_on(service.ioc, receivers_of(service.manager, "b1")) == expected) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(LiveStream, AClientThatLeavesEndsItsStreamAndItsSubscription) {
    Service service;
    service.add_bot("b1", "alice");
    auto a = std::make_unique<WsClient>(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    auto b = std::make_unique<WsClient>(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    service.publish("b1", "info", "both");
    ASSERT_EQ(nlohmann::json::parse(a->read().value())["message"], "both");
    ASSERT_EQ(nlohmann::json::parse(b->read().value())["message"], "both");
    // Two streams and the one receiver that waits for them. Both clients have read an entry by
    // now, so both are known to be subscribed.
    ASSERT_TRUE(receivers_become(service, 3));

    // A closes while the bot is silent: its stream ends at once, not at the next entry.
    a->ws.close(beast::websocket::close_code::going_away);
    // B's stream and the waiting receiver remain.
    EXPECT_TRUE(receivers_become(service, 2));
    service.publish("b1", "info", "only b");
    EXPECT_EQ(nlohmann::json::parse(b->read().value())["message"], "only b");

    // B just drops the connection; then nothing of either stream is left on the channel.
    b.reset();
    // The waiting receiver goes with the last stream, so the count falls from 2 to 0 and does not
    // stop at 1.
    EXPECT_TRUE(receivers_become(service, 0));
    // The gauge is polled separately, since a stream may leave the channel before it is counted
    // out. The newline in the search text makes 0 the whole value.
    bool counted_out = false;
    for (const auto until = std::chrono::steady_clock::now() + generous; !counted_out && std::chrono::steady_clock::now() < until;)
        counted_out = service.registry.render().find("bot_http_websockets_open 0\n") != std::string::npos;
    EXPECT_TRUE(counted_out);

    // A new subscriber starts over.
    WsClient c(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    service.publish("b1", "info", "fresh");
    EXPECT_EQ(nlohmann::json::parse(c.read().value())["message"], "fresh");
}

TEST(LiveStream, ClosingTheChannelEndsEveryStream) {
    Service service;
    service.add_bot("b1", "alice");
    WsClient a(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    // Signed in by token and without an Origin, so the close is tried on both kinds of subscriber.
    WsClient b(service.port(), "/bots/b1/logs/ws", {{"Authorization", "Bearer token:alice"}});
    service.publish("b1", "info", "last words");
    EXPECT_TRUE(run_on(service.ioc, service.manager->remove_log_channel("b1")));
    for (auto* client : {&a, &b}) {
        auto text = client->read();
        ASSERT_TRUE(text);  // what was sent before the close still arrives
        EXPECT_EQ(nlohmann::json::parse(*text)["message"], "last words");
        // After the last entry the stream has ended, so read returns nothing instead of waiting
        // for more.
        EXPECT_FALSE(client->read());
    }
    // A new subscriber gets a fresh channel.
    WsClient c(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));
    service.publish("b1", "info", "fresh");
    EXPECT_EQ(nlohmann::json::parse(c.read().value())["message"], "fresh");
}

TEST(LogRoutes, ADatabaseThatIsGoneGives500) {
    Service service;
    service.add_bot("b1", "alice");
    auto& server = pg::testing::server();
    ASSERT_TRUE(server.stop());
    const auto page = http_get(service.port(), "/bots/b1/logs", {{"Cookie", "bot_session=user:alice"}});
    // The token gets this request past sign-in and the origin rule, so that the lookup in the
    // stopped database is what fails.
    auto ws_headers = upgrade_headers();
    ws_headers.emplace_back("Authorization", "Bearer token:alice");
    const auto stream = http_get(service.port(), "/bots/b1/logs/ws", ws_headers);
    // Started again before the answers are checked: the server is shared, and a check that ended
    // the test earlier would leave it down.
    ASSERT_TRUE(server.start());
    EXPECT_EQ(page.result_int(), 500);
    EXPECT_TRUE(page.body().empty());
    EXPECT_EQ(stream.result_int(), 500);
    EXPECT_TRUE(stream.body().empty());
    // And it serves again once the database is back.
    EXPECT_EQ(http_get(service.port(), "/bots/b1/logs", {{"Cookie", "bot_session=user:alice"}}).result_int(), 200);
}

TEST(LogRoutes, AListThatFailsGives500ToTheOwnerAnd404ToEveryoneElse) {
    Service service;
    service.add_bot("b1", "alice");
    service.add_log("b1", "info", "secret line", "2026-12-20 01:02:03+00");
    // The ownership lookup works; the list that goes with it fails.
    ASSERT_TRUE(run_on(service.ioc, service.pool->batch("alter table bot_logs rename to bot_logs_away")));
    struct Case {
        const char* name;
        const char* target;
        const char* cookie;
        int status;
    };
    // A 500 for bob would tell him that b1 exists. He must get the same 404 as for a bot that is
    // not there, so ownership decides before the failed list does.
    const Case cases[] = {
        {"owner", "/bots/b1/logs", "bot_session=user:alice", 500},
        {"another user", "/bots/b1/logs", "bot_session=user:bob", 404},
        {"missing bot", "/bots/nope/logs", "bot_session=user:alice", 404},
    };
    for (const auto& c : cases) {
        const auto page = http_get(service.port(), c.target, {{"Cookie", c.cookie}});
        EXPECT_EQ(page.result_int(), c.status) << c.name;
        EXPECT_TRUE(page.body().empty()) << c.name << ": " << page.body();
    }
    // Renaming keeps the rows, so the line added at the start can be found again below.
    ASSERT_TRUE(run_on(service.ioc, service.pool->batch("alter table bot_logs_away rename to bot_logs")));
    const auto page = http_get(service.port(), "/bots/b1/logs", {{"Cookie", "bot_session=user:alice"}});
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(page.body().find(">secret line<"), std::string::npos);
}

TEST(LogRoutes, StaticFilesAndMetrics) {
    Service service;
    const auto script = http_get(service.port(), "/static/logs.js");
    EXPECT_EQ(script.result_int(), 200);
    EXPECT_EQ(script[beast::http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_NE(script.body().find("new WebSocket"), std::string::npos);
    EXPECT_EQ(http_get(service.port(), "/static/logs.css").result_int(), 200);
    (void)http_get(service.port(), "/bots/x/logs");
    // The server counts a request once its answer is written, which may be just after the
    // client read it.
    const std::string counted = "bot_http_requests_total{route=\"/bots/{id}/logs\",method=\"GET\",status=\"302\"} 1";
    std::string text;
    // Leaves the loop on a match or at the time limit; the check after it then fails with the last
    // text seen.
    for (const auto until = std::chrono::steady_clock::now() + generous; std::chrono::steady_clock::now() < until;) {
        text = service.registry.render();
        if (text.find(counted) != std::string::npos) break;
        std::this_thread::yield();
    }
    EXPECT_NE(text.find(counted), std::string::npos) << text;
    // The gauge is listed even though this test opens no stream.
    EXPECT_NE(text.find("bot_http_websockets_open"), std::string::npos);
}

}  // namespace
