#pragma once
// One bot's connection to its IRC network, kept up until it is stopped.
//
//   auto client = std::make_shared<bot::irc::Client>(strand, settings, options, callbacks);
//   co_spawn(strand, client->run(), [](std::exception_ptr, bot::irc::RunResult r) { ... });
//   client->send_text("PRIVMSG", "#chan", "hello");    // any thread
//   client->stop();                                     // any thread: QUIT, then run() returns
//
// Flow of one connection: resolve the host; refuse every address the allow-list does not let
// through (see address.hpp); TCP connect; TLS handshake with SNI and certificate verification
// (host name checked) for ircs; CAP LS 302, NICK, USER; REQ of sasl, message-tags and
// server-time where offered; SASL PLAIN when credentials are set; CAP END; on 001 the JOINs of
// the channels (as few lines as the line limit allows). Collisions (433, 432) before 001 try
// fallback nicks: nick_, nick__, then nick and digits, `max_nick_attempts` in all.
//
// Guarantees:
// - Every phase has a deadline (connect, TLS, registration); a silent link gets our PING after
//   `ping_after` and counts as dead `ping_timeout` later. A lost connection is retried after an
//   exponential backoff with jitter (half to all of the delay), reset once a connection reached
//   registration.
// - Fatal outcomes end `run()` with an error instead of a retry: an address that cannot be
//   parsed or that the allow-list refuses, SASL failure (904, 905, 906, 908), a server without
//   SASL when credentials are set. Name resolution and connection failures are retried.
// - Outgoing lines from `send`/`send_text` pass a token bucket and a bounded queue (a full queue
//   drops the line and logs "send queue full, line dropped"); protocol replies (PONG, CAP,
//   AUTHENTICATE, QUIT) go first and unthrottled. Lines are sent only while registered;
//   `send_text` strips CR, LF and NUL from the text and cuts it to fit one line, so no text can
//   carry a second command.
// - Notes go through `callbacks.log(level, message)`: "connecting", "connected",
//   "joined #x", "disconnected: <reason>", errors. Secrets never appear in them.
// - `stop()` sends QUIT when connected, waits up to `quit_timeout` for the server to close,
//   and `run()` then returns. It works at any phase, also during a backoff wait.
// - The callbacks run on the client's strand, one at a time.

#include "bot/irc/address.hpp"
#include "bot/irc/message.hpp"
#include "bot/irc/rate_limit.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bot::irc {

struct ClientSettings {
    std::string nick;
    std::string username;  // USER's user name; the nick when empty
    std::string realname;  // the nick when empty
    std::string network_addr;
    std::optional<std::string> sasl_username;
    std::optional<std::string> sasl_password;
    std::vector<std::string> channels;
    AllowList allow;
};

struct ClientOptions {
    RateLimit rate;
    std::size_t send_queue_limit = 100;
    std::chrono::milliseconds resolve_timeout{10'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds registration_timeout{30'000};
    std::chrono::milliseconds ping_after{90'000};
    std::chrono::milliseconds ping_timeout{60'000};
    std::chrono::milliseconds quit_timeout{2'000};
    std::chrono::milliseconds backoff_initial{2'000};
    std::chrono::milliseconds backoff_max{300'000};
    std::size_t max_nick_attempts = 8;
    // The TLS settings for ircs; null uses a shared context with the system's trust store.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

struct ClientCallbacks {
    std::function<void(std::string_view level, std::string_view message)> log;
    // Registration finished (001); `nick` is the one the server gave us.
    std::function<void(std::string_view nick)> registered;
    // Our nick changed after registration.
    std::function<void(std::string_view nick)> nick_changed;
    // A connection ended (also one that never registered); a retry follows unless stopping.
    std::function<void(std::string_view reason)> disconnected;
    // A new connection attempt starts.
    std::function<void()> connecting;
    // Every line the server sent after registration, parsed.
    std::function<void(const Message&)> message;
};

struct ClientError {
    std::string reason;  // "SASL authentication failed: Invalid credentials"
    std::string text() const { return reason; }
};

// Ends when stopped (a value) or at a fatal error.
using RunResult = std::expected<void, ClientError>;

// "JOIN #a,#b" lines, each within the line limit, every channel once and in order.
std::vector<std::string> batch_joins(const std::vector<std::string>& channels);

// A PRIVMSG/NOTICE (`command`) of `text` to `target`, with CR, LF and NUL removed and the text
// cut (whole UTF-8 characters) so that the line the server relays, our source prefix included,
// stays within 512 bytes. Errors: an invalid target, or a text empty after stripping.
std::expected<std::string, std::string> text_line(std::string_view command, std::string_view target,
                                                  std::string_view text);

// The shared TLS context with the system's trust store and peer verification.
std::shared_ptr<boost::asio::ssl::context> default_tls_context();

class Client : public std::enable_shared_from_this<Client> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    Client(Strand strand, ClientSettings settings, ClientOptions options, ClientCallbacks callbacks);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Runs on the strand until stopped or a fatal error. Call once.
    boost::asio::awaitable<RunResult> run();

    // Thread-safe; each posts to the strand.
    void send_line(std::string line);  // a complete line without CR LF, already checked
    void send_text(std::string_view command, std::string_view target, std::string_view text);
    void stop();

    const Strand& strand() const { return strand_; }

private:
    struct Stream;
    struct Session;

    boost::asio::awaitable<std::string> session(const NetworkAddr& addr, bool& fatal, bool& registered);
    boost::asio::awaitable<std::string> reader(Session& s);
    boost::asio::awaitable<std::string> writer(Session& s);
    boost::asio::awaitable<std::string> watchdog(Session& s);
    boost::asio::awaitable<void> wait_stop();
    // Handles one line; a non-empty answer ends the session with that reason.
    std::string handle(Session& s, const Message& m);
    void enqueue(std::string line, bool priority);
    void log(std::string_view level, std::string_view message);
    std::string next_nick(Session& s);
    std::string fatal(Session& s, std::string reason);

    Strand strand_;
    ClientSettings settings_;
    ClientOptions options_;
    ClientCallbacks callbacks_;
    boost::asio::steady_timer stop_timer_;
    bool stopping_ = false;
    Session* current_ = nullptr;  // the live session, on the strand only
    std::mt19937 random_;
};

}  // namespace bot::irc
