/*
 * Exercises the HTTP client end to end against servers on the loopback address, after a table test
 * of its URL parser. A server's handler picks its answer from the request, and HandWrittenServer
 * takes over where the exact bytes or their timing matter. Client calls run in coroutines that
 * collect plain results; the ASSERT macros stay outside them because they expand to a return
 * statement, which a coroutine does not allow. Tests of pooling make several requests with one
 * client and compare connection counts, often as both sides saw them.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../src/client_url.hpp"
#include "client_testing.hpp"
#include "client_testing_run.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::beast::http::verb;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;
using testing::run_coro;
using namespace std::chrono_literals;

// Turns a failed create into an exception carrying the error text, so a test with unusable options
// stops here instead of dereferencing an expected that holds no client.
Client make_client(asio::any_io_executor ex, ClientOptions options = {}) {
    auto c = Client::create(ex, std::move(options));
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
}

// Makes one request with a client of its own, so no pooled connection carries over from one call
// to the next; tests of reuse build their client inside a single coroutine instead. The lambda
// refers to the two parameters, which live until run_coro has returned the result.
std::expected<ClientResponse, ClientError> fetch(ClientRequest req, ClientOptions options = {}) {
    return run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<ClientResponse, ClientError>> {
        auto c = make_client(ex, options);
        co_return co_await c.request(req);
    });
}

// Checks both directions of the parser: good URLs must split into exactly the listed parts, and
// bad ones must be refused for the listed reason.
TEST(ClientUrl, Parse) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        unsigned port;
        const char* authority;
        const char* target;
    };
    // The host is what to connect to and the authority is what to name in the request, so
    // "[::1]:6443" loses its brackets and port in the first and keeps them in the second. A
    // missing port becomes 80 or 443 and stays out of the authority. A fragment is dropped, and a
    // query without a path gets a slash in front: "?q=1" becomes "/?q=1".
    const Case cases[] = {
        {"http://127.0.0.1:8080/api/v1?watch=true", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/api/v1?watch=true"},
        {"https://kube.example", true, "kube.example", 443, "kube.example", "/"},
        {"HTTPS://[::1]:6443/x#frag", true, "::1", 6443, "[::1]:6443", "/x"},
        {"http://h?q=1", false, "h", 80, "h", "/?q=1"},
        {"https://[fd00::1]/", true, "fd00::1", 443, "[fd00::1]", "/"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.url);
        // The text after the macro is evaluated only on failure, so u.error() is not touched while
        // u holds a value. ASSERT rather than EXPECT, because the lines below dereference u.
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->authority, c.authority) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
    struct Bad {
        const char* url;
        const char* why;
    };
    // The second column is a fragment of the error text, which ties each URL to its reason without
    // fixing the whole wording. Ports 0 and 99999 lie outside 1 to 65535, and "h:/" shows that an
    // empty port is an error, not a request for the default.
    const Bad bad[] = {
        {"ftp://x/", "scheme"},       {"127.0.0.1:80", "no scheme"},        {"http://:80/", "no host"},
        {"http://h:0/", "port"},      {"http://h:99999/", "port"},          {"http://h:8x/", "port"},
        {"http://h:/", "empty port"}, {"http://u:p@h/", "user info"},       {"http://h/a b", "spaces"},
        {"http://h/a\r\nX: y", "control"}, {"http://[::1/", "unclosed"},
    };
    for (const auto& b : bad) {
        auto u = parse_url(b.url);
        ASSERT_FALSE(u) << b.url;
        EXPECT_NE(u.error().find(b.why), std::string::npos) << u.error();
    }
}

TEST(Client, RequestAndResponseOverPlainHttp) {
    // The handler sends the X-Test header and the body back inside its answer, so one round trip
    // shows that both arrived and that the answer's own header and body came back.
    FakeServer server([](const FakeRequest& r) {
        return FakeReply{201, {{"Content-Type", "application/json"}, {"X-Echo", r.header("x-test")}},
                         "{\"got\":\"" + r.body + "\"}"};
    });
    auto r = fetch({.method = verb::patch,
                    .url = server.url() + "/apis/x?fieldManager=m",
                    .headers = {{"X-Test", "yes"}, {"Content-Type", "application/apply-patch+yaml"}},
                    .body = "abc"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201u);
    EXPECT_EQ(r->body, R"({"got":"abc"})");
    EXPECT_EQ(r->header("x-echo"), "yes");
    // Header lookup ignores case: the server sent "X-Echo" and "Content-Type", and neither is
    // asked for in that spelling. A field that is absent gives an empty result, not an empty
    // string.
    EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(r->header("missing"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PATCH");
    EXPECT_EQ(reqs[0].target, "/apis/x?fieldManager=m");
    // The port belongs in Host because it is not the default one for http.
    EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    // The caller gave no length; 3 is counted from the body "abc".
    EXPECT_EQ(reqs[0].header("content-length"), "3");
    EXPECT_EQ(reqs[0].header("content-type"), "application/apply-patch+yaml");
}

// The client frames each request from its body; a caller's own framing headers could only
// contradict it (a wrong Content-Length would hang or split the exchange).
TEST(Client, FramesTheBodyItself) {
    // The body comes straight back, so a wrong length would show up in the answer as well as in
    // what the server recorded.
    FakeServer server([](const FakeRequest& r) { return FakeReply{200, {}, r.body}; });
    struct Case {
        const char* name;
        verb method;
        std::vector<Header> headers;
        std::string body;
        const char* content_length;  // as the server saw it; "" when absent
    };
    // With an empty body the method decides: POST and PUT announce a length of 0, while GET and
    // DELETE send no length at all. Where the caller supplies framing headers they are replaced,
    // so "99" with the body "abc" goes out as 3, and a chunked header gives way to a plain length
    // of 4.
    const std::vector<Case> cases = {
        {"patch with a body", verb::patch, {}, "abc", "3"},
        {"get without a body", verb::get, {}, "", ""},
        {"delete without a body", verb::delete_, {}, "", ""},
        {"post without a body", verb::post, {}, "", "0"},
        {"put without a body", verb::put, {}, "", "0"},
        {"caller's content-length", verb::post, {{"Content-Length", "99"}}, "abc", "3"},
        {"caller's content-length on a get", verb::get, {{"content-length", "5"}}, "", ""},
        {"caller's chunked", verb::post, {{"Transfer-Encoding", "chunked"}}, "abcd", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fetch({.method = c.method, .url = server.url() + "/x", .headers = c.headers, .body = c.body});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, c.body);
        // One server serves the whole table and its list of requests keeps growing, so the current
        // case is the last entry.
        auto reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().header("content-length"), c.content_length);
        EXPECT_EQ(reqs.back().header("transfer-encoding"), "");
        EXPECT_EQ(reqs.back().body, c.body);
    }
    // HTTP allows no content in a TRACE request, so this combination is refused as an invalid
    // request instead of being sent without its body.
    auto trace = fetch({.method = verb::trace, .url = server.url() + "/x", .body = "no"});
    ASSERT_FALSE(trace);
    EXPECT_EQ(trace.error().step, ClientStep::invalid_request);
}

// A whole answer sent in chunks: the pieces make the body, repeated header fields all arrive
// in order, and the limit counts the chunks together.
TEST(Client, ChunkedAnswersAndTheirLimit) {
    // Fills and finishes the queue up front, so the whole chunked answer is ready before the
    // client asks for it.
    auto make_queue = [](std::vector<std::string> pieces) {
        auto q = std::make_shared<testing::ChunkQueue>();
        for (auto& p : pieces) q->push(std::move(p));
        q->finish();
        return q;
    };
    auto small = make_queue({"{\"a\":", "1", "}"});
    // Two pieces of 60 bytes make 120. Each is under the limit of 100 used below, so only a
    // running total over the chunks can catch the excess.
    auto large = make_queue({std::string(60, 'x'), std::string(60, 'y')});
    FakeServer server([&](const FakeRequest& r) {
        FakeReply reply{200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, ""};
        reply.stream = r.path == "/small" ? small : large;
        return reply;
    });
    auto r = fetch({.url = server.url() + "/small"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, R"({"a":1})");
    std::vector<std::string> cookies;
    for (const auto& h : r->headers)
        if (h.name == "Set-Cookie") cookies.push_back(h.value);
    // Both cookies must survive as separate entries, in the order sent; keeping fields in a map by
    // name would lose one.
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    auto big = fetch({.url = server.url() + "/large", .body_limit = 100});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().step, ClientStep::body_too_large);
}

// A body the caller drops is still read to its end, so the connection serves the next request;
// an error answer keeps its body (it says what went wrong).
TEST(Client, DiscardedBodiesAreReadAndDropped) {
    // The queue holds a single answer, which is enough because "/chunked" is requested once. Its
    // 3003 bytes come in two pieces, so dropping must go on past the first one.
    auto chunked = std::make_shared<testing::ChunkQueue>();
    chunked->push(std::string(3000, 'c'));
    chunked->push("end");
    chunked->finish();
    FakeServer server([&](const FakeRequest& r) {
        if (r.path == "/missing") return FakeReply{404, {}, "{\"reason\":\"NotFound\"}"};
        FakeReply reply{200, {}, std::string(5000, 'b')};
        if (r.path == "/chunked") reply.stream = chunked;
        return reply;
    });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        // The 404 sits between dropped bodies: it must keep its text although the request carries
        // the same discard flag, and the request after it must still find the connection at the
        // start of a new answer.
        for (const char* path : {"/a", "/chunked", "/missing", "/b"}) {
            ClientRequest req{.url = server.url() + path, .discard_success_body = true};
            auto r = co_await c.request(std::move(req));
            out.push_back(r ? std::to_string(r->status) + " " + r->body : r.error().text());
        }
        // Without the flag the same client returns the full 5000 bytes, so discarding belongs to
        // the request and does not stick to the connection.
        ClientRequest kept{.url = server.url() + "/c"};
        auto r = co_await c.request(std::move(kept));
        out.push_back(r ? std::to_string(r->body.size()) : r.error().text());
        out.push_back(std::to_string(c.connections_opened()));
        co_return out;
    });
    // The closing "1" is the number of connections opened for five requests. Had a dropped body
    // been left unread, its connection could not have served the next request.
    EXPECT_EQ(seen, (std::vector<std::string>{"200 ", "200 ", "404 {\"reason\":\"NotFound\"}", "200 ", "5000", "1"}));
}

// Header fields a caller does not want are read past, not kept: the status, the body and the
// kept-alive connection are as with them.
TEST(Client, HeadersCanBeLeftUnkept) {
    FakeServer server([](const FakeRequest&) { return FakeReply{201, {{"X-One", "1"}, {"X-Two", "2"}}, "body"}; });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        // Off, on and off again over one connection, to show that the choice made for one request
        // does not leak into the next.
        for (bool keep : {false, true, false}) {
            ClientRequest req{.url = server.url() + "/x", .keep_headers = keep};
            auto r = co_await c.request(std::move(req));
            if (!r) {
                out.push_back(r.error().text());
                continue;
            }
            // Each entry reads status, body, the value of X-Two or "-" when it is absent, and 1 or
            // 0 for whether any header was kept. With headers the result is "201 body 2 1",
            // without them "201 body - 0".
            out.push_back(std::to_string(r->status) + " " + r->body + " " + std::string(r->header("X-Two").value_or("-")) +
                          " " + std::to_string(r->headers.size() > 0));
        }
        out.push_back(std::to_string(c.connections_opened()));
        co_return out;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"201 body - 0", "201 body 2 1", "201 body - 0", "1"}));
}

// An answer is read into the storage the caller hands in, whatever that held: a caller reading
// page after page of a list writes each into memory it has written before. The storage is asked
// for once the answer comes, so a caller can hand in a text it finished with meanwhile.
TEST(Client, AnswersAreReadIntoTheStorageGiven) {
    // Atomic because the server's handler raises it while the client's callback reads it, and the
    // two may run on different threads.
    std::atomic<int> served{0};
    FakeServer server([&](const FakeRequest& r) {
        ++served;
        return FakeReply{200, {}, r.path == "/long" ? std::string(20000, 'l') : std::string("short")};
    });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        for (const char* path : {"/long", "/short"}) {
            // At 30000 bytes the storage has room for both answers, 20000 and 5 bytes, so reading
            // either one needs no new allocation.
            std::string storage(30000, 'x');  // old text, which must not show through
            // Moving a string this long hands over its heap buffer, so the address remembered here
            // can be compared with the answer's to tell reuse from a copy.
            const char* room = storage.data();
            int asked = 0;
            int served_when_asked = 0;
            ClientRequest req{.url = server.url() + path, .answer_storage = [&] {
                                  ++asked;
                                  served_when_asked = served.load();
                                  return std::move(storage);
                              }};
            // Taken before the request goes out. If the counter is already higher when the
            // callback runs, the server had handled the request by then: for the first path it
            // goes from 0 to 1.
            const int served_before = served.load();
            auto r = co_await c.request(std::move(req));
            if (!r) {
                out.push_back(r.error().text());
                continue;
            }
            out.push_back(std::to_string(r->body.size()) + " " + r->body.substr(0, 5) + " " +
                          (r->body.data() == room ? "same memory" : "other memory") + ", asked " +
                          std::to_string(asked) + (served_when_asked > served_before ? " after" : " before") +
                          " the request was served");
        }
        co_return out;
    });
    // The size of 5 for "short" matters as much as the address: the 30000 old characters must not
    // count as part of the answer.
    EXPECT_EQ(seen, (std::vector<std::string>{"20000 lllll same memory, asked 1 after the request was served",
                                              "5 short same memory, asked 1 after the request was served"}));
}

// A server of one exchange written by hand, for answers FakeServer does not send: it takes one
// connection, reads the request and lets `answer` write to the socket. Its URL is url().
class HandWrittenServer {
public:
    // Port 0 lets the system pick a free one. The acceptor is bound and listening before the
    // thread starts, so url() can be used as soon as the constructor returns and a client that
    // connects early waits in the backlog instead of being refused.
    explicit HandWrittenServer(std::function<void(asio::ip::tcp::socket&)> answer)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), thread_([this, answer = std::move(answer)] {
              asio::ip::tcp::socket sock(io_);
              acceptor_.accept(sock);
              // One read is taken as the request and its content is ignored; the read is there so
              // that the answer does not go out before the client has sent something.
              std::array<char, 4096> request{};
              boost::system::error_code ec;
              (void)sock.read_some(asio::buffer(request), ec);
              answer(sock);
          }) {}
    // A std::thread that is still joinable when destroyed ends the program, so the destructor
    // joins as well. A test must therefore connect once, or the join waits on the accept.
    ~HandWrittenServer() { join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    // The check lets a test join early and leaves the destructor nothing to do.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // Declared last on purpose: the thread uses the two members above from its first statement, so
    // they have to be constructed before it and destroyed after it.
    std::thread thread_;
};

// A body longer than the first read goes from the socket straight into the answer: bodies on
// either side of that size arrive whole, one after another on a kept connection, and a body the
// server cuts short is a failure to read it, not a short answer.
TEST(Client, LongBodiesArriveWholeOrFail) {
    // The letters repeat every 23 bytes, a period that does not divide the buffer sizes one would
    // expect, so a block that is lost, repeated or shifted shows. Byte 8192, for example, is 'e'
    // (8192 % 23 is 4) and not another 'a'.
    auto pattern = [](std::size_t n) {
        std::string b(n, '\0');
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 23);
        return b;
    };
    // The path carries the wanted size: "/8000" loses its slash and gives 8000 bytes.
    FakeServer server([&](const FakeRequest& r) { return FakeReply{200, {}, pattern(std::stoul(r.path.substr(1)))}; });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        // The sizes lie just below, at and above 8192, then far beyond it. The 5 bytes at the end
        // follow the 300000 on the same connection, so a byte left over from the long body would
        // spoil them.
        for (std::size_t n : {std::size_t{0}, std::size_t{8000}, std::size_t{8192}, std::size_t{8400},
                              std::size_t{70000}, std::size_t{300000}, std::size_t{5}}) {
            ClientRequest req{.url = server.url() + "/" + std::to_string(n)};
            auto r = co_await c.request(std::move(req));
            out.push_back(!r ? r.error().text() : r->body == pattern(n) ? "whole" : "wrong " + std::to_string(r->body.size()));
        }
        co_return out;
    });
    EXPECT_EQ(seen, std::vector<std::string>(7, "whole"));
    // One connection for seven answers means that each body was read to its exact end.
    EXPECT_EQ(server.connections(), 1u);

    // A server that declares 50000 bytes, sends 20000 and closes.
    HandWrittenServer cutter([](asio::ip::tcp::socket& sock) {
        boost::system::error_code ec;
        // The write is synchronous, so the temporary string behind the buffer lives until the
        // bytes have been handed over.
        asio::write(sock, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(20000, 'c')), ec);
        sock.close();
    });
    auto r = fetch({.url = cutter.url()});
    cutter.join();
    ASSERT_FALSE(r);
    // The header arrived whole and 30000 bytes of the body are missing, so the failure has to be
    // reported as one of reading the body.
    EXPECT_EQ(r.error().step, ClientStep::read_body) << r.error().text();
}

// The first bytes of a body are told as soon as they are read, before the rest is waited for:
// here the server sends the rest only once the caller has been told.
TEST(Client, TheStartOfABodyIsToldBeforeTheRestComes) {
    // Carries the news from the client's callback to the server's thread, which holds back the
    // rest of the body until it comes.
    std::promise<void> told;
    HandWrittenServer server([&](asio::ip::tcp::socket& sock) {
        boost::system::error_code ec;
        asio::write(sock, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(5000, 'a')), ec);
        // A bounded wait keeps a client that reports late from hanging the test. After 10 seconds
        // the rest goes out as 'x' instead of 'b', and the comparison of the body at the end
        // fails.
        const bool in_time = told.get_future().wait_for(10s) == std::future_status::ready;
        asio::write(sock, asio::buffer(std::string(15000, in_time ? 'b' : 'x')), ec);
    });
    std::string start;
    int calls = 0;
    auto r = fetch({.url = server.url(),
                    .on_body_start = [&](std::string_view bytes) {
                        // Setting a promise twice throws, so only the first call does it; further
                        // calls are merely counted, and the check below then rejects them.
                        if (calls++ == 0) told.set_value();
                        start = bytes;
                    }});
    server.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(calls, 1);
    // How much a first read returns is not fixed, so the start may be shorter than 5000 bytes. It
    // must be non-empty and hold nothing but the 'a's sent before the pause.
    EXPECT_FALSE(start.empty());
    EXPECT_EQ(start, std::string(start.size(), 'a'));
    EXPECT_EQ(r->body, std::string(5000, 'a') + std::string(15000, 'b'));
}

// The client keeps the last origin it parsed: requests to two servers in turn each reach their
// own, and a bad target is refused after a good request to the same origin.
TEST(Client, RequestsToTwoOriginsInTurn) {
    // Each server puts its own letter in front of the target it received, so an answer tells both
    // where the request went and what was asked for.
    FakeServer a([](const FakeRequest& r) { return FakeReply{200, {}, "a " + r.target}; });
    FakeServer b([](const FakeRequest& r) { return FakeReply{200, {}, "b " + r.target}; });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        // Switching back and forth would expose a remembered origin used for the wrong server. The
        // URLs also vary the part after the origin: "?q" arrives as "/?q", nothing at all as "/",
        // and "#frag" is not sent.
        const std::vector<std::string> urls = {a.url() + "/one", b.url() + "/two?x=1", a.url() + "?q", a.url(),
                                               b.url() + "/three#frag", a.url() + "/bad target", a.url() + "/four"};
        for (const auto& url : urls) {
            ClientRequest req{.url = url};
            auto r = co_await c.request(std::move(req));
            out.push_back(r ? r->body : std::string(client_step_name(r.error().step)));
        }
        co_return out;
    });
    // The refusal of the target with a space leaves the client usable: "/four", to the same
    // origin, is answered normally.
    EXPECT_EQ(seen, (std::vector<std::string>{"a /one", "b /two?x=1", "a /?q", "a /", "b /three", "invalid_request",
                                              "a /four"}));
}

TEST(Client, KeepAliveReusesOneConnectionPerOrigin) {
    FakeServer server([](const FakeRequest& r) {
        FakeReply reply{200, {}, "ok"};
        // Just this one path makes the server announce that it will close the connection after the
        // answer.
        reply.close = r.path == "/close";
        return reply;
    });
    struct Seen {
        std::uint64_t opened;
        std::size_t idle;
    };
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Seen>> {
        auto c = make_client(ex);
        std::vector<Seen> out;
        // A snapshot is taken after each answer, so the index in `seen` is the position of the
        // path here: 3 is "/close" and 4 is "/d", the request that needs a second connection.
        for (const char* path : {"/a", "/b", "/c", "/close", "/d"}) {
            ClientRequest req{.url = server.url() + path};
            auto r = co_await c.request(std::move(req));
            EXPECT_TRUE(r) << r.error().text();
            out.push_back({c.connections_opened(), c.idle_connections()});
        }
        co_return out;
    });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].opened, 1u);
    EXPECT_EQ(seen[2].opened, 1u);  // /a, /b, /c on one connection
    EXPECT_EQ(seen[3].idle, 0u);    // Connection: close is not pooled
    EXPECT_EQ(seen[4].opened, 2u);
    EXPECT_EQ(server.connections(), 2u);
}

// A connection opened ahead waits in the pool for the next request, which then does not
// connect; with one idle already, opening ahead does nothing; a server nobody listens on fails.
TEST(Client, ConnectionsOpenedAheadAreUsedByTheNextRequest) {
    FakeServer server([](const FakeRequest&) { return FakeReply{200, {}, "ok"}; });
    // The acceptor goes out of scope before the port is used, so a connection attempt to it finds
    // no listener.
    std::uint16_t closed_port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> out;
        // Both counters are needed: a second connection would raise the first number, and one that
        // was not put back would lower the second.
        auto state = [&] {
            return std::to_string(c.connections_opened()) + " opened, " + std::to_string(c.idle_connections()) +
                   " idle";
        };
        // Only the origin matters for opening ahead; the path in this URL reaches no server.
        auto opened = co_await c.open_idle(server.url() + "/ignored");
        out.push_back((opened ? "" : opened.error().text() + ": ") + state());
        auto again = co_await c.open_idle(server.url());
        out.push_back((again ? "" : again.error().text() + ": ") + state());
        ClientRequest req{.url = server.url() + "/a"};
        auto r = co_await c.request(std::move(req));
        // Still one opened and one idle: the request took the waiting connection and put it back
        // once the answer was read.
        out.push_back((r ? "" : r.error().text() + ": ") + state());
        // The result names the connect step, which separates a refused connection from a URL that
        // could not be used.
        auto refused = co_await c.open_idle("http://127.0.0.1:" + std::to_string(closed_port));
        out.push_back(refused ? "opened" : std::string(client_step_name(refused.error().step)));
        co_return out;
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"1 opened, 1 idle", "1 opened, 1 idle", "1 opened, 1 idle", "connect"}));
    EXPECT_EQ(server.connections(), 1u);
}

TEST(Client, ConnectionClosedByServerWhileIdleIsNotUsed) {
    // The server answers as if keeping the connection and then closes it (its idle timeout).
    FakeServer server([](const FakeRequest&) {
        FakeReply reply{200, {}, "ok"};
        reply.hang_up = true;
        return reply;
    });
    auto results = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<bool>> {
        auto c = make_client(ex);
        std::vector<bool> ok;
        // Counts the closings to wait for: none before the first request, then one more each time,
        // so the fifth request waits for four.
        std::size_t n = 0;
        // (method, replayable)
        const std::pair<verb, bool> requests[] = {
            {verb::get, false}, {verb::post, false}, {verb::get, false}, {verb::patch, false}, {verb::patch, true}};
        for (auto [m, replayable] : requests) {
            // The next request goes out only once the server has closed the previous connection:
            // POST and PATCH are never resent, so they must find the closed connection unused;
            // the others may be sent on it, and then again on a new one.
            EXPECT_TRUE(server.wait_closed(n++));
            ClientRequest req{.method = m, .url = server.url() + "/x", .body = "b", .replayable = replayable};
            auto r = co_await c.request(std::move(req));
            EXPECT_TRUE(r) << r.error().text();
            ok.push_back(r.has_value());
        }
        co_return ok;
    });
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(server.requests().size(), 5u);  // the server read each once
}

TEST(Client, OnlyReplayableRequestsAreSentAgainAfterAStaleConnection) {
    // The second request on the kept connection is read and then dropped unanswered, as by a
    // server that closed it at that moment; a third request would arrive on a new connection.
    struct Case {
        verb method;
        bool replayable;
        bool ok;
        std::size_t requests_seen;
    };
    // The last column counts the warming request, the dropped one and, where it is sent again, the
    // repeat: 3 with a retry and 2 without. GET, DELETE and PUT are idempotent and are repeated
    // unasked, POST here is not, and PATCH is repeated when the caller marks it replayable.
    const Case cases[] = {{verb::get, false, true, 3},   {verb::delete_, false, true, 3}, {verb::put, false, true, 3},
                          {verb::post, false, false, 2}, {verb::patch, false, false, 2},  {verb::patch, true, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + (c.replayable ? " replayable" : ""));
        // Counter and server are made anew for each case, so the second request is the dropped one
        // throughout the table.
        std::atomic<int> n{0};
        FakeServer server([&](const FakeRequest&) {
            if (++n == 2) return FakeReply{.drop = true};
            return FakeReply{200, {}, "ok"};
        });
        auto second = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<ClientResponse, ClientError>> {
            auto client = make_client(ex);
            // Leaves an open connection in the pool. Without it the request under test would start
            // on a new connection and there would be no stale one to recover from.
            ClientRequest warm{.url = server.url() + "/warm"};
            auto first = co_await client.request(std::move(warm));
            EXPECT_TRUE(first) << first.error().text();
            ClientRequest req{.method = c.method, .url = server.url() + "/x", .body = "b", .replayable = c.replayable};
            co_return co_await client.request(std::move(req));
        });
        EXPECT_EQ(second.has_value(), c.ok) << (second ? "" : second.error().text());
        if (!second) {
            // The request had been written and no answer came, so the failure belongs to reading
            // the header.
            EXPECT_EQ(second.error().step, ClientStep::read_header);
        }
        EXPECT_EQ(server.requests().size(), c.requests_seen);
    }
}

TEST(Client, DeadlineCoversAWaitForTheAnswer) {
    // The handler waits for this promise, and it is fulfilled only after the client has given up.
    // The timeout therefore does not depend on how fast the machine is.
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on through a const copy, which a
    // plain future does not allow.
    auto released = release.get_future().share();
    FakeServer server([released](const FakeRequest&) {
        released.wait();
        return FakeReply{200, {}, "late"};
    });
    auto r = fetch({.url = server.url() + "/slow", .timeout = 200ms});
    // Released before the checks, because a failing ASSERT leaves the function at once and the
    // handler would still be blocked while the server is torn down.
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ClientStep::read_header);
    EXPECT_TRUE(r.error().timed_out);
    // Pins the form of the message without detail: "http", the name of the step, a colon and the
    // cause.
    EXPECT_EQ(r.error().text(), "http read_header: timed out");
}

// Runs one failing request per row and checks two things: the step, which code can branch on, and
// a fragment of the text, which a person reads.
TEST(Client, FailuresSayWhichStepFailed) {
    FakeServer server([](const FakeRequest& r) {
        if (r.path == "/drop") return FakeReply{.drop = true};
        return FakeReply{200, {}, std::string(1000, 'x')};
    });
    // A port nobody listens on: bind one, then let it go.
    std::uint16_t closed_port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        const char* name;
        ClientRequest request;
        ClientStep step;
        const char* text_part;
    };
    // The rows reach different stages. A bad scheme, a line break in a header value and a space in
    // a header name are invalid requests; the `.invalid` domain is reserved and does not resolve;
    // the closed port fails on connect; and 1000 bytes against a limit of 100 fail while the body
    // is read.
    const Case cases[] = {
        {"body over the limit", {.url = server.url() + "/big", .body_limit = 100}, ClientStep::body_too_large,
         "limit 100 bytes"},
        {"connection closed without an answer", {.url = server.url() + "/drop"}, ClientStep::read_header, "read_header"},
        {"nobody listening", {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, ClientStep::connect,
         "refused"},
        {"bad url", {.url = "gopher://x/"}, ClientStep::invalid_request, "scheme must be http or https"},
        {"header injection", {.url = server.url(), .headers = {{"X-A", "a\r\nX-B: b"}}}, ClientStep::invalid_request,
         "line break"},
        {"bad header name", {.url = server.url(), .headers = {{"X A", "a"}}}, ClientStep::invalid_request,
         "not allowed"},
        {"unknown host", {.url = "http://no-such-host.invalid/", .timeout = 10s}, ClientStep::resolve, "resolve"},
    };
    for (const auto& c : cases) {
        auto r = fetch(c.request);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().step, c.step) << c.name << ": " << r.error().text();
        EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// --- TLS ------------------------------------------------------------------------------------

struct TlsFixture {
    // Members are initialised in the order written, so this authority has to come before the
    // certificates below that are issued from it.
    testing::Pem ca = testing::make_ca("test ca");
    // Signs none of the certificates here. A client that trusts it alone must reject the servers'
    // certificates for their issuer.
    testing::Pem other_ca = testing::make_ca("other ca");
    testing::Pem server_cert = testing::issue_cert(ca, "kube", {"localhost", "kube.example"}, {"127.0.0.1"});
    // Comes from the same authority as the good certificate but names another host, so a client
    // that trusts `ca` can object to nothing but the name.
    testing::Pem wrong_name = testing::issue_cert(ca, "elsewhere", {"elsewhere.example"}, {});
    testing::Pem client_cert = testing::issue_cert(ca, "operator", {}, {}, true);
};

// Sets up three servers (matching name, wrong name, client certificate required) and runs one
// request per row with its own TLS options.
TEST(ClientTls, VerificationCases) {
    TlsFixture f;
    // The answer reports the common name of the certificate the client presented: "cn=operator"
    // with the client certificate, and nothing after the equals sign without one.
    auto ok_handler = [](const FakeRequest& r) { return FakeReply{200, {}, "cn=" + r.client_cert_cn}; };
    FakeServer good(ok_handler, {.tls = f.server_cert});
    FakeServer misnamed(ok_handler, {.tls = f.wrong_name});
    FakeServer mutual(ok_handler, {.tls = f.server_cert, .client_ca_pem = f.ca.cert});

    // The process id in the name keeps test runs at the same time from writing into each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("http-client-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& text) {
        auto p = dir / name;
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the path is handed out.
        std::ofstream(p) << text;
        return p.string();
    };
    auto ca_file = write("ca.crt", f.ca.cert);
    auto cert_file = write("client.crt", f.client_cert.cert);
    auto key_file = write("client.key", f.client_cert.key);

    struct Case {
        const char* name;
        std::string url;
        TlsOptions tls;
        bool ok;
        const char* expect;  // body when ok, a part of the error text otherwise
    };
    // The two files and the in-memory texts hold the same certificates, so those rows differ in
    // the way of loading alone. The insecure row has both a wrong issuer and a wrong name, and
    // still connects. For the missing client certificate just "http " is expected: in TLS 1.3 the
    // client may finish its handshake before the server's rejection arrives, so the step can vary.
    const Case cases[] = {
        {"trusted CA, IP address SAN", good.url(), {.ca_pem = f.ca.cert}, true, "cn="},
        {"trusted CA from a file", good.url(), {.ca_file = ca_file}, true, "cn="},
        {"DNS name SAN with SNI", "https://localhost:" + std::to_string(good.port()), {.ca_pem = f.ca.cert}, true,
         "cn="},
        {"server name override", good.url(), {.ca_pem = f.ca.cert, .server_name = "kube.example"}, true, "cn="},
        {"unknown CA", good.url(), {.ca_pem = f.other_ca.cert}, false, "certificate verify failed"},
        {"system store does not know a private CA", good.url(), {}, false, "tls_handshake"},
        {"name mismatch", misnamed.url(), {.ca_pem = f.ca.cert}, false, "address mismatch"},
        {"server name override that does not match", good.url(), {.ca_pem = f.ca.cert, .server_name = "x.example"},
         false, "tls_handshake"},
        {"insecure skip verify", misnamed.url(), {.ca_pem = f.other_ca.cert, .insecure_skip_verify = true}, true, "cn="},
        {"client certificate from memory", mutual.url(),
         {.ca_pem = f.ca.cert, .client_cert_pem = f.client_cert.cert, .client_key_pem = f.client_cert.key}, true,
         "cn=operator"},
        {"client certificate from files", mutual.url(),
         {.ca_pem = f.ca.cert, .client_cert_file = cert_file, .client_key_file = key_file}, true, "cn=operator"},
        {"client certificate missing", mutual.url(), {.ca_pem = f.ca.cert}, false, "http "},
    };
    for (const auto& c : cases) {
        auto r = fetch({.url = c.url + "/", .timeout = 10s}, {.tls = c.tls});
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            // Compares only as many characters as `expect` has, so "cn=" accepts any name after it
            // while "cn=operator" asks for that one.
            EXPECT_EQ(r->body.substr(0, std::string(c.expect).size()), c.expect) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << c.name << ": " << r.error().text();
        }
    }
    std::filesystem::remove_all(dir);
}

// Options that cannot work must fail when the client is created, not at its first request.
// Certificate and key are needed as a pair, and they must belong together.
TEST(ClientTls, SetupErrors) {
    TlsFixture f;
    struct Case {
        const char* name;
        TlsOptions tls;
        const char* text_part;
    };
    // The key of `ca` is a valid key in itself, so that row gets past the parsing and fails on the
    // comparison with the certificate. The fragments of text tell which of the inputs was at
    // fault.
    const Case cases[] = {
        {"CA data is not PEM", {.ca_pem = "not a certificate"}, "certificate authority data"},
        {"CA file missing", {.ca_file = "/nonexistent/ca.crt"}, "certificate authority file /nonexistent/ca.crt"},
        {"certificate without key", {.client_cert_pem = f.client_cert.cert}, "without its key"},
        {"key without certificate", {.client_key_pem = f.client_cert.key}, "without its certificate"},
        {"key of another certificate", {.client_cert_pem = f.client_cert.cert, .client_key_pem = f.ca.key},
         "key values mismatch"},
        {"key data is not PEM", {.client_cert_pem = f.client_cert.cert, .client_key_pem = "junk"}, "client key data"},
    };
    // Supplies an executor and is never run: create has to report these errors by itself, without
    // any asynchronous work.
    asio::io_context io;
    for (const auto& c : cases) {
        auto r = Client::create(io.get_executor(), {.tls = c.tls});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().step, ClientStep::tls_setup) << c.name;
        EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// Three requests in a row must share one connection, and with it one TLS handshake. The client's
// count and the server's have to agree on that.
TEST(ClientTls, KeepAliveOverTls) {
    TlsFixture f;
    FakeServer server([](const FakeRequest&) { return FakeReply{200, {}, "ok"}; }, {.tls = f.server_cert});
    auto opened = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::uint64_t> {
        auto c = make_client(ex, {.tls = {.ca_pem = f.ca.cert}});
        for (int i = 0; i < 3; ++i) {
            ClientRequest req{.url = server.url() + "/"};
            auto r = co_await c.request(std::move(req));
            EXPECT_TRUE(r) << r.error().text();
        }
        co_return c.connections_opened();
    });
    EXPECT_EQ(opened, 1u);
    EXPECT_EQ(server.connections(), 1u);
}

// --- streaming ------------------------------------------------------------------------------

TEST(ClientStream, ReadsAChunkedBodyPieceByPiece) {
    // Shared between the test, which adds pieces while the answer is under way, and the handler,
    // which hands the queue to the server.
    auto queue = std::make_shared<testing::ChunkQueue>();
    FakeServer server([queue](const FakeRequest&) {
        FakeReply reply{200, {{"Content-Type", "application/json"}}, ""};
        reply.stream = queue;
        return reply;
    });
    auto result = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto c = make_client(ex);
        std::vector<std::string> got;
        ClientRequest req{.url = server.url() + "/watch"};
        // The queue is still empty here, so open has to return once the header is read; if it
        // waited for the body, the test would not get as far as the first push.
        auto s = co_await c.open(std::move(req));
        EXPECT_TRUE(s) << s.error().text();
        if (!s) co_return got;
        EXPECT_EQ(s->status(), 200u);
        EXPECT_EQ(s->header("content-type"), "application/json");
        // Each piece is read before the next one exists: the body is not buffered whole.
        for (const char* piece : {"{\"type\":\"ADDED\"}\n", "{\"type\":", "\"MODIFIED\"}\n"}) {
            queue->push(piece);
            std::string text;
            // A piece may come in several reads, so they are joined until its length is reached.
            // An error or an empty read, which marks the end of the body, leaves the loop early,
            // and the comparison at the end then fails.
            while (text.size() < std::strlen(piece)) {
                auto r = co_await s->read_some(10s);
                EXPECT_TRUE(r) << r.error().text();
                if (!r || r->empty()) break;
                text += *r;
            }
            got.push_back(text);
        }
        queue->finish();
        // The end of the body is a success with no bytes, which tells it apart from a stream that
        // broke off.
        auto end = co_await s->read_some(10s);
        EXPECT_TRUE(end && end->empty());
        EXPECT_TRUE(s->done());
        // Reading to the end returns the connection to the pool while the stream object still
        // exists, hence "idle=1".
        got.push_back("idle=" + std::to_string(c.idle_connections()));
        co_return got;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"{\"type\":\"ADDED\"}\n", "{\"type\":", "\"MODIFIED\"}\n", "idle=1"}));
}

TEST(ClientStream, SilentOrCutStreamsAreErrors) {
    auto silent = std::make_shared<testing::ChunkQueue>();
    auto cut = std::make_shared<testing::ChunkQueue>();
    // This stream delivers one piece and is then cut off, whereas the silent one delivers nothing
    // and stays open.
    cut->push("partial");
    cut->cut();
    FakeServer server([&](const FakeRequest& r) {
        FakeReply reply{200, {}, ""};
        reply.stream = r.path == "/silent" ? silent : cut;
        return reply;
    });
    auto errors = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<ClientError>> {
        auto c = make_client(ex);
        std::vector<ClientError> out;
        for (const char* path : {"/silent", "/cut"}) {
            ClientRequest req{.url = server.url() + path};
            auto s = co_await c.open(std::move(req));
            EXPECT_TRUE(s) << s.error().text();
            if (!s) co_return out;
            for (;;) {
                // For "/silent" the 300 ms run out. For "/cut" a read may first return "partial",
                // and the loop goes on until the error comes.
                auto r = co_await s->read_some(300ms);
                if (!r) {
                    out.push_back(r.error());
                    break;
                }
                // A body that seemed to end properly would add no error, and the check for two
                // entries would then fail.
                if (r->empty()) break;
            }
        }
        co_return out;
    });
    // ASSERT, because the lines below index into the vector.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].step, ClientStep::read_body);
    // Both failures name the same step; the flag is what separates a server that fell silent from
    // one that went away.
    EXPECT_TRUE(errors[0].timed_out);
    EXPECT_EQ(errors[1].step, ClientStep::read_body);
    EXPECT_FALSE(errors[1].timed_out);
    // Ends the answer still open on the server's side before the server is destroyed.
    silent->finish();
}

// Closing a stream while a read waits on it ends that read at once (a watch stopped at
// shutdown); the connection stays alive until the read has let go of it.
TEST(ClientStream, CloseEndsAPendingRead) {
    auto silent = std::make_shared<testing::ChunkQueue>();
    FakeServer server([&](const FakeRequest&) {
        FakeReply reply{200, {}, ""};
        reply.stream = silent;
        return reply;
    });
    const auto started = std::chrono::steady_clock::now();
    auto reads = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<bool>> {
        auto c = make_client(ex);
        ClientRequest req{.url = server.url() + "/silent"};
        auto s = co_await c.open(std::move(req));
        EXPECT_TRUE(s) << s.error().text();
        if (!s) co_return std::vector<bool>{};
        // Gives the read below time to start waiting. The callback refers to the stream in this
        // coroutine's frame, which stays in place because the coroutine is suspended in that read
        // when the timer fires.
        asio::steady_timer closer(ex, 50ms);
        closer.async_wait([&](boost::system::error_code) { s->close(); });
        auto pending = co_await s->read_some(30s);
        // A read begun after the close has to fail as well, instead of waiting for its own 30
        // seconds.
        auto after = co_await s->read_some(30s);
        co_return std::vector<bool>{pending.has_value(), after.has_value()};
    });
    EXPECT_EQ(reads, (std::vector<bool>{false, false}));
    // Both reads allow 30 seconds, so finishing in under 10 shows that the close ended them and
    // not their deadlines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    silent->finish();
}

// Reads the same 500 bytes under a limit of 1000 and then of 100. The status is 410, so this also
// shows that open returns a stream for an error answer and leaves its body to be read.
TEST(ClientStream, ReadAllHonoursItsLimit) {
    FakeServer server([](const FakeRequest&) { return FakeReply{410, {}, std::string(500, 'e')}; });
    auto out = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
        auto c = make_client(ex);
        ClientRequest req{.url = server.url() + "/"};
        auto s = co_await c.open(std::move(req));
        // Starts out as an error, so a failed open shows up as a wrong text in the comparison
        // below instead of passing for an empty body.
        std::expected<std::string, ClientError> whole = std::unexpected(ClientError{});
        if (s) whole = co_await s->read_all(1000, 10s);
        // A second request is needed because the first stream's body has already been consumed.
        ClientRequest req2{.url = server.url() + "/"};
        auto s2 = co_await c.open(std::move(req2));
        std::expected<std::string, ClientError> over = std::unexpected(ClientError{});
        if (s2) over = co_await s2->read_all(100, 10s);
        co_return std::pair{whole ? *whole : whole.error().text(), over ? *over : over.error().text()};
    });
    EXPECT_EQ(out.first, std::string(500, 'e'));
    // Here the message carries a detail, the limit, between the name of the step and the cause.
    EXPECT_EQ(out.second, "http body_too_large limit 100 bytes: body limit exceeded");
}

}  // namespace
}  // namespace http
