/*
 * Gives tests a live IRC exchange that they can watch from outside the code they exercise. Ngircd
 * starts a server process and returns only once its port accepts connections, so a client or bot
 * can connect straight after. RawClient reads through one buffer: wait_for draws lines from
 * read_line, keeps them in seen and answers PINGs, and register_and_join is built on it. Recorder
 * takes callbacks from other threads under one mutex and wakes the waiting test through a
 * condition variable. Waits for lines and log entries end at a deadline, so a missing event fails
 * a test instead of hanging it.
 */
#pragma once
// Test helpers: a real ngircd on a loopback port, a raw line client, and a recorder of a
// runner's log and status lines that tests can wait on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program; posix_spawn gets it so that the server
// inherits the test's environment.
extern char** environ;

namespace irc_testing {

using namespace std::chrono_literals;
// An upper bound, not a delay: waits return as soon as their condition holds, so only a failing
// one lasts the full 30 seconds.
inline constexpr auto kGenerous = 30s;

// A port nobody listens on right now (bound to 0, read back, released).
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ngircd in the foreground with a config of its own in a temporary folder.
class Ngircd {
public:
    explicit Ngircd(int port = free_port()) : port_(port) {
        char tmpl[] = "/tmp/ngircd-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // mkdtemp creates the folder for its owner only; opening it lets a server that runs under
        // another user id reach it too.
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        // The temporary stream is flushed and closed at the end of this statement, so the config
        // is complete before start() runs. DNS and Ident are off so that a client's registration
        // does not wait on lookups.
        std::ofstream(dir_ / "ngircd.conf") << "[Global]\nName = irc.test\nInfo = test server\nListen = 127.0.0.1\n"
                                            << "Ports = " << port_ << "\nMotdPhrase = hello\n"
                                            << "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\n"
                                            << "MaxJoins = 0\nPingTimeout = 120\nPongTimeout = 20\n"
                                            << "[Options]\nDNS = no\nIdent = no\nPAM = no\n";
        start();
    }
    ~Ngircd() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Ngircd(const Ngircd&) = delete;
    Ngircd& operator=(const Ngircd&) = delete;

    int port() const { return port_; }
    std::string addr() const { return "irc://127.0.0.1:" + std::to_string(port_); }

    // Also restarts the server after stop(): folder, config and port are unchanged, so clients
    // find it at the same address.
    void start() {
        auto conf = (dir_ / "ngircd.conf").string();
        auto log = (dir_ / "ngircd.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 must be the log before it is duplicated onto 2. O_APPEND keeps the output
        // of an earlier run after a restart.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // -n keeps the server in the spawned process, so pid_ is the one that stop() has to signal
        // and wait for.
        const char* argv[] = {"/usr/sbin/ngircd", "-n", "-f", conf.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
            throw std::runtime_error("cannot start ngircd");
        posix_spawn_file_actions_destroy(&actions);
        auto until = std::chrono::steady_clock::now() + kGenerous;
        // A successful spawn only means that the process exists; a connection that succeeds shows
        // that it listens.
        while (std::chrono::steady_clock::now() < until) {
            if (int fd = connect_to(port_); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(20ms);  // polling for readiness, not synchronisation
        }
        throw std::runtime_error("ngircd did not start listening");
    }

    void stop() {
        // kill() with 0 or a negative pid addresses more than one child, so it must not be reached
        // without a running server. The check also makes the destructor's call a no-op after an
        // explicit stop().
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting for the exit reaps the child and makes sure its listening socket is gone before
        // start() binds the port again.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    int port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// A blocking line client with deadlines.
class RawClient {
public:
    explicit RawClient(int port) : fd_(connect_to(port)) {
        if (fd_ < 0) throw std::runtime_error("cannot connect");
    }
    // Takes over a descriptor that is already open and closes it in the destructor; the bool only
    // tells this overload from the port one.
    explicit RawClient(int fd, bool) : fd_(fd) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test process.
    void send(const std::string& line) {
        std::string out = line + "\r\n";
        ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    }

    // The next line, or nothing at the deadline or when the peer closed.
    std::optional<std::string> read_line(std::chrono::steady_clock::duration limit = kGenerous) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is checked before the clock, so a line that is already here is returned
            // even with no time left. With "PING a\r\nPI" buffered, "PING a" is returned and "PI"
            // stays for the next call.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Recomputed each round, since one line may take several reads. Less than a
            // millisecond rounds down to 0 and counts as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads until a line contains `needle`; answers PINGs on the way. Every line read lands in
    // `seen`.
    std::optional<std::string> wait_for(const std::string& needle, std::chrono::steady_clock::duration limit = kGenerous) {
        // One deadline covers the whole search, so a stream of other lines cannot extend it. Lines
        // are consumed on the way: a later call does not find one that has gone by.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto line = read_line(until - std::chrono::steady_clock::now());
            if (!line) return std::nullopt;
            seen.push_back(*line);
            // substr(5) keeps the token with its colon: "PING :irc.test" is answered by "PONG
            // :irc.test".
            if (line->starts_with("PING ")) send("PONG " + line->substr(5));
            if (line->find(needle) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    // Registers on ngircd and joins `channel`.
    void register_and_join(const std::string& nick, const std::string& channel) {
        send("NICK " + nick);
        send("USER " + nick + " 0 * :" + nick);
        // 001 is the welcome reply and 366 ends the names list sent on joining, so on return the
        // client is a member and sees what happens in the channel.
        if (!wait_for(" 001 ")) throw std::runtime_error("test client did not register");
        send("JOIN " + channel);
        if (!wait_for(" 366 ")) throw std::runtime_error("test client did not join");
    }

    std::vector<std::string> seen;

private:
    int fd_;
    std::string buffer_;
};

// What a runner reported, in order, with waits.
class Recorder {
public:
    void log(std::string_view level, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(level) + " " + std::string(message));
        cv_.notify_all();
    }
    void status(std::string_view s, std::string_view message) {
        std::lock_guard lock(mutex_);
        // An empty message leaves the bare state, as in "running"; "error" with the message "x"
        // becomes "error: x".
        statuses_.push_back(message.empty() ? std::string(s) : std::string(s) + ": " + std::string(message));
        cv_.notify_all();
    }
    // Waits until the n-th (1-based) log line that contains `needle` is there.
    bool wait_log(const std::string& needle, std::size_t n = 1, std::chrono::steady_clock::duration limit = kGenerous) {
        // Entries recorded before the call count too, so an early event is not missed. n = 2 waits
        // for a second match in the whole record, such as another join after a reconnect.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count(lines_, needle) >= n; });
    }
    bool wait_status(const std::string& needle, std::size_t n = 1, std::chrono::steady_clock::duration limit = kGenerous) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count(statuses_, needle) >= n; });
    }
    // Returns a copy, which the caller can go through without the lock while more lines are added.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    // Takes no lock itself: the wait predicates that call it run with mutex_ held. It counts
    // matching entries, not occurrences within one.
    static std::size_t count(const std::vector<std::string>& v, const std::string& needle) {
        std::size_t n = 0;
        for (const auto& l : v)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::string> statuses_;
};

}  // namespace irc_testing
