#include "bot/irc/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

namespace bot::irc {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// What a server puts before a line it relays from us: ":nick!user@host ". Nicks, user names and
// host names are bounded on real networks well within this.
constexpr std::size_t kSourceReserve = 1 + 32 + 1 + 12 + 1 + 63 + 1;

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// RFC 1459 case mapping, which servers use unless they announce otherwise.
char fold(char c) {
    switch (c) {
        case '[': return '{';
        case ']': return '}';
        case '\\': return '|';
        case '~': return '^';
        default: return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

bool same_nick(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool is_nick(std::string_view nick) {
    if (nick.empty() || nick.size() > 64) return false;
    if (nick.front() == '#' || nick.front() == '&' || nick.front() == ':' ||
        std::isdigit(static_cast<unsigned char>(nick.front())))
        return false;
    return nick.find_first_of(std::string_view(" ,!@*?\r\n\0", 9)) == nick.npos;
}

std::string user_name(std::string_view wanted, std::string_view nick) {
    std::string out;
    for (char c : wanted.empty() ? nick : wanted)
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    if (out.empty()) out = "bot";
    return out.substr(0, 10);
}

asio::awaitable<void> sleep_for(clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUseTuple);
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string trailing(const Message& m) { return m.params.empty() ? std::string{} : m.params.back(); }

}  // namespace

std::vector<std::string> batch_joins(const std::vector<std::string>& channels) {
    std::vector<std::string> lines;
    std::vector<std::string_view> seen;
    std::string line;
    for (const auto& c : channels) {
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        if (!line.empty() && line.size() + 1 + c.size() + 2 > kMaxLineBytes) {
            lines.push_back(std::move(line));
            line.clear();
        }
        line += line.empty() ? "JOIN " : ",";
        line += c;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::expected<std::string, std::string> text_line(std::string_view command, std::string_view target,
                                                  std::string_view text) {
    if (!is_target(target)) return std::unexpected("invalid target");
    auto clean = strip_line_breaks(text);
    if (clean.empty()) return std::unexpected("empty text");
    std::string line;
    line.reserve(command.size() + target.size() + clean.size() + 3);
    line += command;
    line += ' ';
    line += target;
    line += " :";
    auto room = kMaxLineBytes - 2 - kSourceReserve - line.size();
    line += truncate_utf8(clean, room);
    return line;
}

std::shared_ptr<ssl::context> default_tls_context() {
    static const auto context = [] {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return context;
}

struct Client::Stream {
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
        if (tls) co_return co_await tls->async_read_some(b, kUseTuple);
        co_return co_await plain->async_read_some(b, kUseTuple);
    }
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(asio::const_buffer b) {
        if (tls) co_return co_await asio::async_write(*tls, b, kUseTuple);
        co_return co_await asio::async_write(*plain, b, kUseTuple);
    }
};

struct Client::Session {
    explicit Session(const Strand& strand, const RateLimit& rate)
        : send_timer(strand), watch_timer(strand), bucket(rate, clock::now()) {}

    Stream stream;
    std::string buffer;
    std::deque<std::string> priority;
    std::deque<std::string> normal;
    bool queue_full_noted = false;
    asio::steady_timer send_timer;
    asio::steady_timer watch_timer;
    TokenBucket bucket;

    bool connected = false;
    bool registered = false;
    bool fatal = false;
    std::string nick;
    std::size_t nick_attempts = 0;
    std::map<std::string, std::string, std::less<>> offered;  // CAP LS: name -> value
    bool sasl_done = false;
    std::string server_error;
    clock::time_point last_read = clock::now();
    clock::time_point registration_deadline;
    std::optional<clock::time_point> ping_sent_at;
    std::optional<clock::time_point> quit_deadline;
};

Client::Client(Strand strand, ClientSettings settings, ClientOptions options, ClientCallbacks callbacks)
    : strand_(std::move(strand)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      stop_timer_(strand_, clock::time_point::max()),
      random_(std::random_device{}()) {}

Client::~Client() = default;

void Client::log(std::string_view level, std::string_view message) {
    if (callbacks_.log) callbacks_.log(level, message);
}

asio::awaitable<void> Client::wait_stop() {
    if (stopping_) co_return;
    co_await stop_timer_.async_wait(kUseTuple);
}

void Client::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->stopping_) return;
        self->stopping_ = true;
        self->stop_timer_.cancel();
        if (auto* s = self->current_; s && s->connected) {
            s->quit_deadline = clock::now() + self->options_.quit_timeout;
            self->enqueue("QUIT :stopping", true);
            s->watch_timer.cancel();
        }
    });
}

void Client::send_line(std::string line) {
    asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
        if (self->current_ && self->current_->registered && !self->stopping_) self->enqueue(std::move(line), false);
    });
}

void Client::send_text(std::string_view command, std::string_view target, std::string_view text) {
    auto line = text_line(command, target, text);
    if (line) send_line(std::move(*line));
}

void Client::enqueue(std::string line, bool priority) {
    auto* s = current_;
    if (!s) return;
    if (priority) {
        s->priority.push_back(std::move(line));
    } else if (s->normal.size() >= options_.send_queue_limit) {
        if (!s->queue_full_noted) log("warn", "send queue full, line dropped");
        s->queue_full_noted = true;
        return;
    } else {
        s->normal.push_back(std::move(line));
    }
    s->send_timer.cancel();
}

std::string Client::fatal(Session& s, std::string reason) {
    s.fatal = true;
    return reason;
}

std::string Client::next_nick(Session& s) {
    ++s.nick_attempts;
    if (s.nick_attempts == 1) return settings_.nick + "_";
    if (s.nick_attempts == 2) return settings_.nick + "__";
    std::uniform_int_distribution<int> digits(10, 9999);
    return settings_.nick + std::to_string(digits(random_));
}

asio::awaitable<RunResult> Client::run() {
    auto self = shared_from_this();
    auto addr = parse_network_addr(settings_.network_addr);
    if (!addr) {
        log("error", addr.error().text());
        co_return std::unexpected(ClientError{addr.error().text()});
    }
    if (!is_nick(settings_.nick)) {
        std::string reason = "invalid nick";
        log("error", reason);
        co_return std::unexpected(ClientError{reason});
    }
    std::size_t failures = 0;
    while (!stopping_) {
        if (callbacks_.connecting) callbacks_.connecting();
        log("info", "connecting");
        bool is_fatal = false, registered = false;
        std::string reason;
        try {
            reason = co_await session(*addr, is_fatal, registered);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        current_ = nullptr;
        if (registered) failures = 0;
        if (stopping_) {
            if (registered) log("info", "disconnected: stopped");
            break;
        }
        if (is_fatal) {
            log("error", reason);
            co_return std::unexpected(ClientError{reason});
        }
        log("warn", "disconnected: " + reason);
        if (callbacks_.disconnected) callbacks_.disconnected(reason);
        auto delay = options_.backoff_initial * (1LL << std::min<std::size_t>(failures, 20));
        delay = std::min<std::chrono::milliseconds>(delay, options_.backoff_max);
        std::uniform_int_distribution<long long> jitter(delay.count() / 2, std::max<long long>(delay.count(), 1));
        auto wait = std::chrono::milliseconds(jitter(random_));
        ++failures;
        log("info", "reconnecting in " + std::to_string((wait.count() + 999) / 1000) + " s");
        co_await (sleep_for(wait) || wait_stop());
    }
    co_return RunResult{};
}

asio::awaitable<std::string> Client::session(const NetworkAddr& addr, bool& is_fatal, bool& registered) {
    tcp::resolver resolver(strand_);
    auto resolved = co_await (resolver.async_resolve(addr.host, std::to_string(addr.port), kUseTuple) ||
                              sleep_for(options_.resolve_timeout) || wait_stop());
    if (resolved.index() == 1) co_return "name resolution timed out";
    if (resolved.index() == 2) co_return "stopped";
    auto [rec, results] = std::get<0>(resolved);
    if (rec) co_return "cannot resolve " + addr.host + ": " + rec.message();

    std::vector<tcp::endpoint> endpoints;
    std::string refused;
    for (const auto& r : results) {
        if (auto why = refusal(r.endpoint().address(), settings_.allow))
            refused = *why;
        else
            endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
        is_fatal = true;
        co_return "refusing to connect: " + (refused.empty() ? addr.host + " has no address" : refused);
    }

    Session s(strand_, options_.rate);
    current_ = &s;
    struct Release {
        Session*& slot;
        ~Release() { slot = nullptr; }
    } release{current_};
    s.nick = settings_.nick;

    if (addr.tls) {
        auto context = options_.tls ? options_.tls : default_tls_context();
        s.stream.tls.emplace(strand_, *context);
    } else {
        s.stream.plain.emplace(strand_);
    }
    auto connected = co_await (asio::async_connect(s.stream.socket(), endpoints, kUseTuple) ||
                               sleep_for(options_.connect_timeout) || wait_stop());
    if (connected.index() == 1) co_return "connect timed out";
    if (connected.index() == 2) co_return "stopped";
    if (auto [cec, ep] = std::get<0>(connected); cec) co_return "cannot connect: " + cec.message();

    if (addr.tls) {
        boost::system::error_code ec;
        auto& tls = *s.stream.tls;
        tls.set_verify_mode(ssl::verify_peer, ec);
        tls.set_verify_callback(ssl::host_name_verification(addr.host), ec);
        boost::system::error_code ip_ec;
        asio::ip::make_address(addr.host, ip_ec);
        if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), addr.host.c_str()))
            co_return "TLS setup failed";
        auto shaken = co_await (tls.async_handshake(ssl::stream_base::client, kUseTuple) ||
                                sleep_for(options_.connect_timeout) || wait_stop());
        if (shaken.index() == 1) co_return "TLS handshake timed out";
        if (shaken.index() == 2) co_return "stopped";
        if (auto [hec] = std::get<0>(shaken); hec) co_return "TLS handshake failed: " + hec.message();
    }

    s.connected = true;
    s.last_read = clock::now();
    s.registration_deadline = s.last_read + options_.registration_timeout;
    enqueue("CAP LS 302", true);
    enqueue("NICK " + s.nick, true);
    enqueue("USER " + user_name(settings_.username, settings_.nick) + " 0 * :" +
                strip_line_breaks(settings_.realname.empty() ? settings_.nick : settings_.realname),
            true);

    auto ended = co_await (reader(s) || writer(s) || watchdog(s));
    std::string reason = std::visit([](auto& r) { return std::move(r); }, ended);
    boost::system::error_code ignored;
    s.stream.socket().close(ignored);
    is_fatal = s.fatal;
    registered = s.registered;
    co_return reason;
}

asio::awaitable<std::string> Client::reader(Session& s) {
    try {
        for (;;) {
            std::size_t start = 0;
            for (auto end = s.buffer.find('\n'); end != std::string::npos; end = s.buffer.find('\n', start)) {
                std::string_view line(s.buffer.data() + start, end - start);
                start = end + 1;
                if (line.empty() || line == "\r") continue;
                auto m = parse(line);
                if (!m) {
                    log("debug", m.error().text());
                    continue;
                }
                if (auto reason = handle(s, *m); !reason.empty()) co_return reason;
            }
            s.buffer.erase(0, start);
            if (s.buffer.size() >= kMaxReadLineBytes) co_return "line too long";
            auto old = s.buffer.size();
            s.buffer.resize(old + 4096);
            auto [ec, n] = co_await s.stream.read_some(asio::buffer(s.buffer.data() + old, 4096));
            s.buffer.resize(old + n);
            if (ec) {
                if (!s.server_error.empty()) co_return s.server_error;
                if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return "connection closed by server";
                co_return ec.message();
            }
            s.last_read = clock::now();
            s.ping_sent_at.reset();
        }
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

asio::awaitable<std::string> Client::writer(Session& s) {
    try {
        bool quit_sent = false;
        for (;;) {
            std::string line;
            if (!quit_sent && !s.priority.empty()) {
                line = std::move(s.priority.front());
                s.priority.pop_front();
            } else if (!quit_sent && s.registered && !s.normal.empty()) {
                auto wait = s.bucket.take(clock::now());
                if (wait > clock::duration::zero()) {
                    s.send_timer.expires_after(wait);
                    co_await s.send_timer.async_wait(kUseTuple);
                    if (co_await cancelled()) co_return "stopped";
                    continue;
                }
                line = std::move(s.normal.front());
                s.normal.pop_front();
                if (s.normal.size() < options_.send_queue_limit / 2) s.queue_full_noted = false;
            } else {
                s.send_timer.expires_at(clock::time_point::max());
                co_await s.send_timer.async_wait(kUseTuple);
                if (co_await cancelled()) co_return "stopped";
                continue;
            }
            line += "\r\n";
            auto [ec, n] = co_await s.stream.write(asio::buffer(line));
            if (ec) co_return "write failed: " + ec.message();
            if (line.starts_with("QUIT")) {
                // The server answers QUIT by closing; the reader sees that and ends the session.
                quit_sent = true;
                boost::system::error_code ignored;
                if (!s.stream.tls) s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        }
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

asio::awaitable<std::string> Client::watchdog(Session& s) {
    try {
        for (;;) {
            auto now = clock::now();
            if (s.quit_deadline && now >= *s.quit_deadline) co_return "stopped";
            if (!s.registered && now >= s.registration_deadline) co_return "registration timed out";
            if (s.ping_sent_at && now >= *s.ping_sent_at + options_.ping_timeout) co_return "ping timeout";
            if (!s.ping_sent_at && now >= s.last_read + options_.ping_after) {
                enqueue("PING :keepalive", true);
                s.ping_sent_at = now;
            }
            auto next = s.ping_sent_at ? *s.ping_sent_at + options_.ping_timeout : s.last_read + options_.ping_after;
            if (!s.registered) next = std::min(next, s.registration_deadline);
            if (s.quit_deadline) next = std::min(next, *s.quit_deadline);
            s.watch_timer.expires_at(next);
            co_await s.watch_timer.async_wait(kUseTuple);
            if (co_await cancelled()) co_return "stopped";
        }
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

std::string Client::handle(Session& s, const Message& m) {
    const auto& cmd = m.command;
    bool has_sasl = settings_.sasl_username && settings_.sasl_password;
    auto from_self = [&] { return same_nick(parse_source(m.source).nick, s.nick); };

    if (cmd == "PING") {
        enqueue(m.params.empty() ? "PONG" : "PONG :" + m.params.back(), true);
        return {};
    }
    if (cmd == "ERROR") {
        s.server_error = "closed by server: " + trailing(m);
        return {};
    }
    if (!s.registered) {
        if (cmd == "CAP") {
            auto sub = m.param(1);
            if (sub == "LS") {
                bool more = m.params.size() >= 4 && m.param(2) == "*";
                std::string_view list = more ? m.param(3) : m.param(2);
                while (!list.empty()) {
                    auto end = list.find(' ');
                    auto item = list.substr(0, end);
                    list = end == list.npos ? std::string_view{} : list.substr(end + 1);
                    if (item.empty()) continue;
                    auto eq = item.find('=');
                    s.offered[std::string(item.substr(0, eq))] = eq == item.npos ? "" : std::string(item.substr(eq + 1));
                }
                if (more) return {};
                std::string wanted;
                for (std::string_view cap : {"message-tags", "server-time"})
                    if (s.offered.contains(cap)) wanted += (wanted.empty() ? "" : " ") + std::string(cap);
                if (has_sasl) {
                    auto sasl = s.offered.find("sasl");
                    if (sasl == s.offered.end()) return fatal(s, "SASL authentication failed: the server does not offer SASL");
                    if (!sasl->second.empty() && ("," + sasl->second + ",").find(",PLAIN,") == std::string::npos)
                        return fatal(s, "SASL authentication failed: the server does not offer PLAIN (only " + sasl->second + ")");
                    wanted += (wanted.empty() ? "" : " ") + std::string("sasl");
                }
                enqueue(wanted.empty() ? "CAP END" : "CAP REQ :" + wanted, true);
            } else if (sub == "ACK") {
                bool sasl_acked = false;
                std::string_view list = m.param(2);
                while (!list.empty()) {
                    auto end = list.find(' ');
                    if (list.substr(0, end) == "sasl") sasl_acked = true;
                    list = end == list.npos ? std::string_view{} : list.substr(end + 1);
                }
                if (has_sasl && sasl_acked)
                    enqueue("AUTHENTICATE PLAIN", true);
                else if (has_sasl)
                    return fatal(s, "SASL authentication failed: the server did not grant the sasl capability");
                else
                    enqueue("CAP END", true);
            } else if (sub == "NAK") {
                if (has_sasl) return fatal(s, "SASL authentication failed: the server refused the sasl capability");
                enqueue("CAP END", true);
            }
            return {};
        }
        if (cmd == "AUTHENTICATE" && m.param(0) == "+" && has_sasl) {
            auto payload = base64(std::string(1, '\0') + *settings_.sasl_username + '\0' + *settings_.sasl_password);
            for (std::size_t i = 0; i < payload.size(); i += 400) enqueue("AUTHENTICATE " + payload.substr(i, 400), true);
            if (payload.size() % 400 == 0) enqueue("AUTHENTICATE +", true);
            return {};
        }
        if (cmd == "900") {
            log("info", "logged in as " + std::string(m.param(2)));
            return {};
        }
        if (cmd == "903") {
            s.sasl_done = true;
            enqueue("CAP END", true);
            return {};
        }
        if (cmd == "904" || cmd == "905" || cmd == "906" || cmd == "908")
            return fatal(s, "SASL authentication failed: " + cmd + " " + trailing(m));
        if (cmd == "433" || cmd == "432") {
            if (s.nick_attempts >= options_.max_nick_attempts) return "no usable nick after " + std::to_string(s.nick_attempts) + " attempts";
            auto next = next_nick(s);
            log("warn", "nick " + s.nick + (cmd == "433" ? " is taken" : " is refused") + ", trying " + next);
            s.nick = next;
            enqueue("NICK " + next, true);
            return {};
        }
        if (cmd == "001") {
            if (has_sasl && !s.sasl_done) return fatal(s, "SASL authentication failed: the server does not offer SASL");
            s.registered = true;
            if (!m.params.empty()) s.nick = m.params.front();
            log("info", "connected");
            if (callbacks_.registered) callbacks_.registered(s.nick);
            std::vector<std::string> channels;
            for (const auto& c : settings_.channels) {
                if (is_channel_name(c))
                    channels.push_back(c);
                else
                    log("error", "invalid channel name skipped: " + strip_line_breaks(c));
            }
            for (auto& line : batch_joins(channels)) enqueue(std::move(line), false);
        }
        return {};
    }

    if (cmd == "NICK" && from_self() && !m.params.empty()) {
        s.nick = m.params.front();
        if (callbacks_.nick_changed) callbacks_.nick_changed(s.nick);
    } else if (cmd == "JOIN" && from_self()) {
        log("info", "joined " + std::string(m.param(0)));
    } else if (cmd == "PART" && from_self()) {
        log("info", "left " + std::string(m.param(0)));
    } else if (cmd == "KICK" && same_nick(m.param(1), s.nick)) {
        log("warn", "kicked from " + std::string(m.param(0)) + " by " + std::string(parse_source(m.source).nick) +
                        ": " + std::string(m.param(2)));
    } else if (cmd == "403" || cmd == "405" || cmd == "471" || cmd == "473" || cmd == "474" || cmd == "475" ||
               cmd == "477") {
        log("error", "cannot join " + std::string(m.param(1)) + ": " + trailing(m));
    }
    if (callbacks_.message) callbacks_.message(m);
    return {};
}

}  // namespace bot::irc
