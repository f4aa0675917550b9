/*
 * Runs `http::WsSender` over real TCP connections: a Beast client connects to a test server whose
 * route makes a `Feed`, and the test thread pushes texts into that feed and watches how the stream
 * ends. `FeedServer` keeps weak pointers and futures, so a test can check both the reason of the
 * end and that the sender was freed. For the second check a test must first drop its own pointer
 * to the feed. The frame scanner `http::ClientFrames` is tested at the end on plain byte strings,
 * without a socket.
 */
#include "http/ws_sender.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "metrics/metrics.hpp"
#include "server_fixture.hpp"

namespace {

using namespace http_test;
using End = http::WsSender::End;

// A source the test thread feeds.
class Feed final : public http::WsSender {
public:
    Feed(http::UpgradedSocket socket, std::chrono::milliseconds send_timeout) : WsSender(std::move(socket), send_timeout) {}

    // Any thread. `then_end`: the source ends after these.
    void push(std::vector<std::string> texts, bool then_end = false) {
        // The queue and the flags have no lock: `push` touches them only in this handler, on the
        // sender's executor. The captured pointer keeps the feed alive until the handler has run,
        // even if the test drops its own at once.
        asio::post(executor(), [self = std::static_pointer_cast<Feed>(shared_from_this()), texts = std::move(texts),
                                then_end] {
            for (const auto& text : texts) self->queue_.push_back(http::make_text_frame(text));
            // Once set, the end stays set, whatever later pushes say.
            self->source_ended_ = self->source_ended_ || then_end;
            // Without a waiting sender the frames just stay queued for a later `pull`. The flag is
            // cleared before `resume()`, so a `wait()` made from inside that call would keep its
            // own setting.
            if (self->waiting_) {
                self->waiting_ = false;
                self->resume();
            }
        });
    }

    // Can be set once only: a second `on_end` would throw from `set_value`.
    std::promise<End> ended;

private:
    Pulled pull(http::FrameBatch& batch) override {
        while (!queue_.empty()) {
            auto frame = std::move(queue_.front());
            queue_.pop_front();
            // The frame has already left the queue, so a false from `add` has to mean that the
            // batch took it and is now full. Were it a rejection, the frame would be lost.
            if (!batch.add(std::move(frame))) return Pulled::full;
        }
        // The end is reported only with an empty queue, so frames pushed along with `then_end` go
        // out first.
        return source_ended_ ? Pulled::ended : Pulled::drained;
    }
    bool wait() override {
        // The queue is not looked at again here, so this relies on no push handler running between
        // the `pull` that found it empty and this call.
        waiting_ = true;
        return true;
    }
    void on_end(End why) override { ended.set_value(why); }

    std::deque<http::SharedFrame> queue_;
    bool source_ended_ = false;
    bool waiting_ = false;
};

// A server whose /feed route hands each upgraded connection to a new Feed.
struct FeedServer {
    explicit FeedServer(std::chrono::milliseconds send_timeout = generous) {
        http::Router router;
        router
            .add(http::Method::get, "/feed",
                 [this, send_timeout](http::Context&) -> asio::awaitable<http::Reply> {
                     co_return http::Reply::upgrade_socket([this, send_timeout](http::UpgradedSocket socket) {
                         auto feed = std::make_shared<Feed>(std::move(socket), send_timeout);
                         {
                             std::lock_guard lock(mutex);
                             // Weak, so that the list does not keep the feed alive and `released`
                             // can see it go. Both lists grow under one lock, which keeps an index
                             // valid for both.
                             made.push_back(feed);
                             ended.push_back(feed->ended.get_future().share());
                         }
                         // Started after its future is stored, so even a stream that ends at once
                         // can be looked up.
                         feed->start();
                     });
                 })
            .value();
        server.emplace(std::move(router), http::ServerOptions{.metrics = &registry});
    }

    // The next Feed made, once its client's handshake is done.
    std::pair<std::shared_ptr<Feed>, std::shared_future<End>> feed(std::size_t index) {
        // Indexes follow the order in which feeds were made, so a test with several clients asks
        // for 0, 1 and so on. The pointer returned owns the feed, or is null if the feed is
        // already gone.
        for (const auto until = std::chrono::steady_clock::now() + generous; std::chrono::steady_clock::now() < until;) {
            {
                // Held for one look only, so the route's callback can add its feed between two
                // polls.
                std::lock_guard lock(mutex);
                if (made.size() > index) return {made[index].lock(), ended[index]};
            }
            std::this_thread::yield();
        }
        throw std::runtime_error("no stream came");
    }

    bool released(std::size_t index) {
        for (const auto until = std::chrono::steady_clock::now() + generous; std::chrono::steady_clock::now() < until;) {
            {
                std::lock_guard lock(mutex);
                // The index is not checked: call `feed(index)` first, which waits until the entry
                // exists.
                if (made[index].expired()) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    metrics::Registry registry;
    std::mutex mutex;
    std::vector<std::weak_ptr<Feed>> made;
    std::vector<std::shared_future<End>> ended;
    // Declared last and so destroyed first: its route uses the mutex and the lists through `this`,
    // and its options point at the registry.
    std::optional<TestServer> server;
};

struct Client {
    Client(unsigned short port, int receive_buffer = 0) : ws(connect(ioc, port)) {
        // Set before the handshake, so the small buffer is in place before any stream data comes.
        if (receive_buffer > 0) ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        // 1 MiB, well above the largest message read here, which has 70,000 bytes.
        ws.read_message_max(1 << 20);
        ws.handshake("localhost", "/feed");
    }
    std::optional<std::string> read() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        // A close frame, an end of stream and a reset all give the same empty result. Tests learn
        // the reason from the feed's future instead.
        if (ec) return std::nullopt;
        EXPECT_TRUE(ws.got_text());
        return beast::buffers_to_string(buffer.data());
    }
    // Must come before `ws`, whose socket is built on it.
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws;
};

// Gauges move when a stream's last owner lets go, which may be just after the test saw the end.
bool eventually_renders(metrics::Registry& registry, const std::string& line) {
    for (const auto until = std::chrono::steady_clock::now() + generous; std::chrono::steady_clock::now() < until;) {
        // Callers end the line with a newline, so that a wanted value of 2 does not match 20.
        if (registry.render().find(line) != std::string::npos) return true;
        std::this_thread::yield();
    }
    return false;
}

bool ends_within(const std::shared_future<End>& ended, End why) {
    // On a timeout `get()` is not reached, as it would block without limit.
    return ended.wait_for(generous) == std::future_status::ready && ended.get() == why;
}

TEST(WsSender, EveryFrameArrivesWholeAndInOrderThenTheSourceEndsTheStream) {
    FeedServer fixture;
    Client client(fixture.server->port());
    auto [feed, ended] = fixture.feed(0);

    // Both sides of the 7-, 16- and 64-bit length forms, then more frames than one batch holds.
    std::vector<std::string> texts;
    for (const std::size_t size : {0, 1, 125, 126, 65'535, 65'536, 70'000}) texts.push_back(std::string(size, 'x'));
    // Three times the batch limit, so the sender cannot take them all in one `pull` and has to
    // come back after `Pulled::full`.
    for (int i = 0; i < 3 * static_cast<int>(http::FrameBatch::max_frames); ++i) texts.push_back("entry " + std::to_string(i));
    feed->push(texts);
    feed->push({"last"}, true);
    // Handlers still waiting to run hold their own pointers, so this loses no text. It only stops
    // the test from keeping the feed alive.
    feed.reset();
    texts.push_back("last");
    for (const auto& expected : texts) {
        const auto text = client.read();
        ASSERT_TRUE(text);
        ASSERT_EQ(*text, expected);
    }
    // Nothing may follow the last text, neither a repeat nor a stray frame.
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(ends_within(ended, End::source_ended));
    EXPECT_TRUE(fixture.released(0));
}

TEST(WsSender, TheClientGoingAwayEndsTheStreamAndWhatItSendsBeforeChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(Client&)> leave;
        bool answered;  // the client's close gets a close frame back
    };
    // The second case sends a FIN with no close frame and leaves the client's reading side open.
    const Case cases[] = {
        {"close frame", [](Client& c) { c.ws.close(beast::websocket::close_code::normal); }, true},
        {"end of stream", [](Client& c) { c.ws.next_layer().shutdown(tcp::socket::shutdown_send); }, false},
        {"reset", [](Client& c) {
             // With a linger time of zero, closing sends a reset instead of an orderly end.
             c.ws.next_layer().set_option(asio::socket_base::linger(true, 0));
             c.ws.next_layer().close();
         }, false},
    };
    FeedServer fixture;
    std::size_t index = 0;
    for (const auto& c : cases) {
        Client client(fixture.server->port());
        // The three cases share one server, so each finds its feed under the next index, and the
        // gauge checked after the loop covers all of them.
        auto [feed, ended] = fixture.feed(index);
        // Messages, a ping and a large message the stream skips unread.
        client.ws.write(asio::buffer(std::string("hello?")));
        client.ws.ping({});
        client.ws.binary(true);
        // 0x88 is also the first byte of a final close frame. A scanner that lost its place inside
        // this payload would take it for one and end the stream.
        client.ws.write(asio::buffer(std::string(100'000, '\x88')));
        feed->push({"still here"});
        EXPECT_EQ(client.read(), "still here") << c.name;
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;

        feed.reset();
        c.leave(client);
        EXPECT_TRUE(ends_within(ended, End::client_closed)) << c.name;
        EXPECT_TRUE(fixture.released(index)) << c.name;
        if (c.answered) {
            // The closing handshake completed: Beast's close returned after reading the answer.
            EXPECT_FALSE(client.ws.is_open()) << c.name;
        }
        ++index;
    }
    EXPECT_TRUE(eventually_renders(fixture.registry, "http_websockets_open 0\n"));
}

TEST(WsSender, APeerThatStopsReadingLosesTheStream) {
    FeedServer fixture(std::chrono::milliseconds(300));
    Client client(fixture.server->port(), 4096);
    auto [feed, ended] = fixture.feed(0);
    // Never read: the kernel's buffers fill, and the write in flight runs out of time.
    for (int i = 0; i < 64; ++i) feed->push({std::string(64 * 1024, 'x')});
    feed.reset();
    EXPECT_TRUE(ends_within(ended, End::send_failed));
    EXPECT_TRUE(fixture.released(0));
}

TEST(WsSender, TheServerShutdownStopsDetachedStreams) {
    FeedServer fixture;
    Client a(fixture.server->port()), b(fixture.server->port());
    // Only the future is kept; the owning pointer goes with the temporary pair, so the test does
    // not hold the feed.
    auto first = fixture.feed(0).second;
    auto second = fixture.feed(1).second;
    // The HTTP sessions are gone, the two connections are there as streams.
    EXPECT_TRUE(eventually_renders(fixture.registry, "http_websockets_open 2\n"));
    EXPECT_TRUE(eventually_renders(fixture.registry, "http_connections_open 2\n"));
    EXPECT_TRUE(fixture.server->stop());
    EXPECT_TRUE(ends_within(first, End::stopped));
    EXPECT_TRUE(ends_within(second, End::stopped));
    EXPECT_FALSE(a.read());
    EXPECT_FALSE(b.read());
    // Read once, without polling: after the stop and both ends the gauges must already be at zero.
    EXPECT_NE(fixture.registry.render().find("http_websockets_open 0\n"), std::string::npos);
    EXPECT_NE(fixture.registry.render().find("http_connections_open 0\n"), std::string::npos);
}

TEST(WsSender, AFailedHandshakeNeverHandsTheSocketOverAndReleasesWhatTheHandlerHolds) {
    auto sentinel = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    http::Router router;
    // No validity check of its own: a plain request fails the handshake itself.
    router
        .add(http::Method::get, "/unchecked",
             [&ran, weak = std::weak_ptr<int>(sentinel)](http::Context&) -> asio::awaitable<http::Reply> {
                 // The route holds only a weak pointer, so this callback's copy is the one extra
                 // owner. The count is 2 while the callback lives and falls back when the reply is
                 // destroyed.
                 co_return http::Reply::upgrade_socket([&ran, keep = weak.lock()](http::UpgradedSocket) { ran = true; });
             })
        .value();
    TestServer server(std::move(router));
    asio::io_context client;
    auto socket = connect(client, server.port());
    beast::flat_buffer buffer;
    EXPECT_EQ(roundtrip(socket, buffer, get("/unchecked")).result(), http::Status::bad_request);
    EXPECT_TRUE(closed_by_peer(socket));
    // Stopped before the checks, so that no server work is left that could still run the callback
    // or hold the sentinel.
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(ran);
    EXPECT_EQ(sentinel.use_count(), 1);
}

// A client's frame: masked, as RFC 6455 requires of clients.
std::string client_frame(std::uint8_t first, std::size_t length, bool masked = true) {
    // The first byte joins the FIN bit and the opcode: 0x81 is a whole text, 0x01 a text with more
    // to come, 0x80 its last continuation, 0x88 a close and 0x89 a ping.
    std::string out(1, static_cast<char>(first));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (length < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        // A length of 300 with a mask gives 0xFE, then 0x01 and 0x2C, high byte first.
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        // 70,000 is 0x11170, so the eight bytes are five zeros, then 0x01, 0x11 and 0x70.
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
    // The payload is not combined with this key, so the bytes in the string really are 0x88.
    if (masked) out += std::string("\x01\x02\x03\x04", 4);
    return out + std::string(length, '\x88');  // payload bytes that look like close headers
}

TEST(ClientFrames, SeesTheCloseFrameAndNothingInsidePayloads) {
    using Seen = http::ClientFrames::Seen;
    const std::string close = client_frame(0x88, 2);
    std::string huge_length = client_frame(0x82, 0, true);
    huge_length[1] = static_cast<char>(0x80 | 127);
    // The second byte now announces a 64-bit length, and these eight bytes give 2^63, the top bit
    // RFC 6455 forbids. The count of 8 is needed because the literal contains zero bytes.
    huge_length.insert(2, std::string("\x80\0\0\0\0\0\0\0", 8));
    struct Case {
        const char* name;
        std::string bytes;
        Seen seen;
    };
    const Case cases[] = {
        {"text then close", client_frame(0x81, 5) + close, Seen::close},
        {"ping, binary with 16-bit length, close", client_frame(0x89, 0) + client_frame(0x82, 300) + close, Seen::close},
        {"64-bit length", client_frame(0x82, 70'000) + close, Seen::close},
        {"fragments and their continuation", client_frame(0x01, 10) + client_frame(0x80, 10), Seen::nothing},
        {"unmasked", client_frame(0x81, 5, false), Seen::malformed},
        {"length beyond 2^63", huge_length, Seen::malformed},
        {"half a header", close.substr(0, 3), Seen::nothing},
    };
    for (const auto& c : cases) {
        http::ClientFrames whole;
        EXPECT_EQ(whole.feed(c.bytes), c.seen) << c.name;
        // Byte by byte, as reads may split it anywhere: the same, and only at the last byte.
        http::ClientFrames split;
        Seen seen = Seen::nothing;
        // Stops at the first answer, since the scanner is not fed beyond a close or an error.
        for (std::size_t i = 0; i < c.bytes.size() && seen == Seen::nothing; ++i) {
            seen = split.feed(std::string_view(c.bytes).substr(i, 1));
            if (seen != Seen::nothing && c.seen == Seen::close) {
                // The close is seen once its header is complete, before its 2 payload bytes. Text
                // then close is 11 + 8 = 19 bytes, so the answer comes after byte 17.
                EXPECT_EQ(i + 1, c.bytes.size() - 2) << c.name;
            }
        }
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

}  // namespace
