// SASL PLAIN against a small scripted server (ngircd has no SASL).
#include "bot/runner.hpp"

#include "irc_testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>

namespace asio = boost::asio;
using namespace irc_testing;

namespace {

// Takes three bytes at a time as one 24-bit number and writes it as four characters of six bits. A
// short last group is filled with zero bits and marked by '=': the single byte "M" (77) gives 19
// and 16, so "TQ==".
std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // The cast keeps a byte of 128 or more from turning negative and flooding the upper bits
        // where char is signed.
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// Accepts one client and plays a SASL-capable server for it; records what the client sent.
class SaslServer {
public:
    // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
    // reads back. The thread starts last, when the socket already listens, so a client can connect
    // as soon as the constructor returns.
    SaslServer(std::string caps, std::string password) : caps_(std::move(caps)), password_(std::move(password)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down wakes an accept that is still waiting (on Linux), so join does not
    // hang when no client came. A thread busy with a client ends at QUIT or when read_line returns
    // nothing.
    ~SaslServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }

    std::string addr() const { return "irc://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, since serve adds lines from its own thread.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        RawClient c(fd, true);
        std::string nick = "*", payload;
        while (auto line = c.read_line(kGenerous)) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(*line);
            }
            if (line->starts_with("NICK ")) nick = line->substr(5);
            if (*line == "CAP LS 302") c.send(":srv CAP * LS :" + caps_);
            // Agrees to whatever is asked for; 9 is the length of "CAP REQ :".
            if (line->starts_with("CAP REQ :")) c.send(":srv CAP * ACK :" + line->substr(9));
            if (*line == "AUTHENTICATE PLAIN") c.send("AUTHENTICATE +");
            if (line->starts_with("AUTHENTICATE ") && *line != "AUTHENTICATE PLAIN") {
                auto chunk = line->substr(13);
                if (chunk != "+") payload += chunk;
                // A chunk below 400 characters ends the payload; a lone "+" is the empty chunk
                // that follows an exact multiple of 400. With the 400 byte password, 1 + 7 + 1 +
                // 400 = 409 bytes become 548 characters, sent as 400 and 148.
                if (chunk.size() < 400) {
                    // PLAIN is an empty authorization identity, the user and the password, divided
                    // by NUL bytes. The first NUL is built by count because a literal holding just
                    // a NUL would read as an empty C string.
                    if (payload == base64(std::string(1, '\0') + "botuser" + '\0' + password_)) {
                        c.send(":srv 900 " + nick + " " + nick + "!u@h botuser :You are now logged in as botuser");
                        c.send(":srv 903 " + nick + " :SASL authentication successful");
                    } else {
                        c.send(":srv 904 " + nick + " :SASL authentication failed");
                    }
                }
            }
            // Registration completes only here, so a client that does not end the capability
            // negotiation gets no welcome.
            if (*line == "CAP END") c.send(":srv 001 " + nick + " :Welcome");
            if (line->starts_with("QUIT")) break;
        }
    }

    std::string caps_, password_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST(Sasl, PlainSucceedsOrEndsTheRunWithAClearStatus) {
    const std::string long_password(400, 'p');  // the payload needs two AUTHENTICATE lines
    struct Case {
        const char* name;
        std::string caps;
        std::string server_password;
        std::string bot_password;
        const char* final_status;  // nullptr: it registers and runs
    };
    // "sasl" without a list of mechanisms is accepted too, as the long password case shows; the
    // last two cases must fail because of what the server offers.
    const Case cases[] = {
        {"right password", "sasl=PLAIN,EXTERNAL message-tags server-time", "hunter2", "hunter2", nullptr},
        {"long password in chunks", "sasl message-tags", long_password, long_password, nullptr},
        {"wrong password", "sasl=PLAIN server-time", "hunter2", "wrong",
         "error: SASL authentication failed: 904 SASL authentication failed"},
        {"no sasl offered", "message-tags server-time", "hunter2", "hunter2",
         "error: SASL authentication failed: the server does not offer SASL"},
        {"no PLAIN offered", "sasl=EXTERNAL", "hunter2", "hunter2",
         "error: SASL authentication failed: the server does not offer PLAIN (only EXTERNAL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaslServer server(c.caps, c.server_password);
        Recorder rec;
        asio::io_context io;
        asio::thread_pool scripts(1);
        auto runner = bot::Runner::create(
            io.get_executor(), scripts.get_executor(),
            {.id = "s", .nick = "saslbot", .network_addr = server.addr(), .sasl_username = "botuser",
             .sasl_password = c.bot_password},
            *bot::irc::parse_allow_list("127.0.0.1"),
            {.log = [&rec](std::string_view l, std::string_view m) { rec.log(l, m); },
             .status = [&rec](std::string_view s, std::string_view m) { rec.status(s, m); }});
        std::promise<void> done;
        asio::co_spawn(io, runner->run(), [&](std::exception_ptr) { done.set_value(); });
        // Started after co_spawn, so run() finds work and does not return at once.
        std::thread t([&] { io.run(); });
        // A registered bot would run on until told to stop; the failing cases end by themselves.
        if (!c.final_status) {
            EXPECT_TRUE(rec.wait_status("running"));
            EXPECT_TRUE(rec.wait_log("info logged in as botuser"));
            runner->stop();
        }
        EXPECT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
        t.join();
        // After both joins the runner's callbacks have finished, so the statuses and log lines
        // read below are final.
        scripts.join();
        EXPECT_EQ(rec.statuses().back(), c.final_status ? c.final_status : "stopped");

        auto sent = server.received();
        std::size_t auth_lines = 0;
        for (const auto& l : sent) {
            if (l.starts_with("AUTHENTICATE ") && l != "AUTHENTICATE PLAIN") ++auth_lines;
            // The password may travel only inside the base64 payload, where a search for the plain
            // text does not find it.
            EXPECT_EQ(l.find(c.bot_password), std::string::npos) << "password sent in clear: " << l;
        }
        for (const auto& l : rec.lines()) EXPECT_EQ(l.find(c.bot_password), std::string::npos) << "password logged: " << l;
        if (!c.final_status) {
            auto req = std::find_if(sent.begin(), sent.end(), [](const std::string& l) { return l.starts_with("CAP REQ"); });
            ASSERT_NE(req, sent.end());
            EXPECT_NE(req->find("sasl"), std::string::npos);
            EXPECT_NE(req->find("message-tags"), std::string::npos);
            // 400 bytes of password make a payload of 540 base64 bytes: one full chunk and the rest.
            EXPECT_EQ(auth_lines, c.bot_password.size() > 300 ? 2u : 1u);
            EXPECT_NE(std::find(sent.begin(), sent.end(), "CAP END"), sent.end());
        }
    }
}

}  // namespace
