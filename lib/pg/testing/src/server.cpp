/*
 * Runs initdb and a postgres child process in a temporary folder and hands tests empty databases
 * on it. create() prepares the folder, password and data directory, then launch() forks the server
 * and polls until it accepts connections; stop() and start() reuse the same folder and port. One
 * instance is shared by the GoogleTest environment and server(), and whichever comes first starts
 * it. fresh_settings() creates its database through admin(), which uses the unix socket, while the
 * settings it returns use TCP and the password.
 */
#include "pg/testing/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace pg::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// initdb and postgres must both be here, since execv does no PATH search.
const fs::path bin_dir = "/usr/lib/postgresql/15/bin";

// Letters and digits only, so the password needs no quoting in the pwfile or a conninfo string; 24
// picks from 62 characters give about 142 bits.
std::string random_password() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    // Both bounds are inclusive, hence size() - 1.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 24; ++i) out += alphabet[pick(rd)];
    return out;
}

// Binds port 0 so that the kernel picks a free port, then reads the choice back with getsockname.
// The port is free again once the socket closes, so the result is only a hint and create()
// retries.
std::expected<std::uint16_t, std::string> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::unexpected(std::string("socket() failed"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return std::unexpected(std::string("cannot bind a loopback port"));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns the last `max` bytes, possibly starting in the middle of a line; a log that cannot be
// opened gives an empty string.
std::string tail(const fs::path& file, std::size_t max = 3000) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > max ? s.substr(s.size() - max) : s;
}

// fork + exec `argv`, output to `log`, as `uid`/`gid` when they are set; the child gets SIGQUIT
// when this thread ends (so a killed test run leaves no server behind).
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const fs::path& log,
                                        const fs::path& cwd, int uid, int gid) {
    // Built before the fork so that the child need not allocate. The pointers refer to the strings
    // in `argv`, which outlive the execv call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string log_path = log.string(), dir = cwd.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    if (pid == 0) {
        // The groups are changed while still root; after setuid the process would no longer be
        // allowed to.
        if (gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0))
            ::_exit(126);
        // This has to precede the prctl call, because changing credentials clears the parent-death
        // signal.
        if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        // If the parent died before prctl took effect, no signal will ever come; a changed parent
        // pid reveals that case.
        if (::getppid() != parent) ::_exit(126);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // Opened after the change of user, so a new log belongs to the server's user. Appending
        // keeps the output of earlier launches across a restart.
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // A pid only means that fork worked. A failed exec shows up later as exit status 127, which
    // the caller sees through waitpid.
    return pid;
}

// Blocks until the program ends; only a normal exit with code 0 is success. The error prints the
// raw wait status, so a failed exec (exit code 127) reads as 127 * 256 = 32512.
std::expected<void, std::string> run(const std::vector<std::string>& argv, const fs::path& log,
                                     const fs::path& cwd, int uid, int gid) {
    auto pid = spawn(argv, log, cwd, uid, gid);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(argv[0] + " failed (status " + std::to_string(status) + "):\n" + tail(log));
    return {};
}

// Lower-cases letters and turns other characters into '_': "Repo/A_Stores/0" becomes
// "repo_a_stores_0". The cut at 40 keeps the whole name, with its "t<number>_" prefix, below
// PostgreSQL's 63-byte limit.
std::string sanitize(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
    }
    return out.substr(0, 40);
}

}  // namespace

// Every early return destroys `s`, and its destructor stops whatever runs and removes the folder,
// so a failed create() needs no clean-up of its own.
std::expected<std::unique_ptr<Server>, std::string> Server::create() {
    std::unique_ptr<Server> s(new Server());
    // postgres and initdb refuse to run as root, so both are started as the "postgres" user.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr)
            return std::unexpected(
                std::string("the run is root and there is no 'postgres' user to run the server as"));
        s->run_uid_ = static_cast<int>(pw->pw_uid);
        s->run_gid_ = static_cast<int>(pw->pw_gid);
    }
    // Unix socket paths are limited to about 100 bytes: keep the folder short.
    std::string base = "/tmp/pgtest-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
    s->folder_ = base;
    // mkdtemp makes the folder with mode 0700, so the server's user has to own it before initdb
    // can write there.
    if (s->run_uid_ >= 0 &&
        ::chown(base.c_str(), static_cast<uid_t>(s->run_uid_), static_cast<gid_t>(s->run_gid_)) != 0)
        return std::unexpected("cannot hand " + base + " to the postgres user");
    s->password_ = random_password();

    const fs::path pwfile = s->folder_ / "pwfile";
    {
        // The inner scope closes the stream, so the password is on file before initdb reads it.
        std::ofstream out(pwfile);
        out << s->password_ << '\n';
    }
    if (s->run_uid_ >= 0)
        (void)::chown(pwfile.c_str(), static_cast<uid_t>(s->run_uid_), static_cast<gid_t>(s->run_gid_));
    // TCP gets password authentication and the socket gets trust; admin() relies on the latter, as
    // it sends no password.
    auto made = run({(bin_dir / "initdb").string(), "-D", (s->folder_ / "data").string(), "-U", "postgres",
                     "--pwfile=" + pwfile.string(), "--auth-host=scram-sha-256", "--auth-local=trust", "-E",
                     "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                    s->folder_ / "initdb.log", s->folder_, s->run_uid_, s->run_gid_);
    fs::remove(pwfile);
    if (!made) return std::unexpected(made.error());

    // Another process may take the port between probing and binding: try a few.
    std::string last;
    // Each attempt probes a new port. Any launch failure is retried, and only the last error is
    // reported.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = free_port();
        if (!port) return std::unexpected(port.error());
        s->port_ = *port;
        auto started = s->launch();
        if (started) return s;
        last = started.error();
    }
    return std::unexpected(last);
}

// The server must be gone before its folder is. folder_ is empty when create() failed before
// mkdtemp, and the error_code overload keeps a failed removal from throwing out of the destructor.
Server::~Server() {
    (void)stop();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// Looks only at the recorded pid, so a server that exits by itself counts as running until stop()
// clears the pid.
bool Server::running() const {
    return pid_ > 0;
}

std::expected<void, std::string> Server::launch() {
    const fs::path log = folder_ / "server.log";
    // Durability is switched off because the data is thrown away. Without the logging collector,
    // messages go to stderr and so into the file that tail() reads.
    auto pid = spawn({(bin_dir / "postgres").string(),
                      "-D",
                      (folder_ / "data").string(),
                      "-p",
                      std::to_string(port_),
                      "-k",
                      folder_.string(),
                      "-c",
                      "listen_addresses=127.0.0.1",
                      "-c",
                      "fsync=off",
                      "-c",
                      "synchronous_commit=off",
                      "-c",
                      "full_page_writes=off",
                      "-c",
                      "shared_buffers=16MB",
                      "-c",
                      "max_connections=200",
                      "-c",
                      "log_min_messages=warning",
                      "-c",
                      "logging_collector=off"},
                     log, folder_, run_uid_, run_gid_);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    // A host that starts with '/' is a socket directory, so the ping reaches this server and not
    // another process on the same TCP port.
    const std::string ping = "host=" + folder_.string() + " port=" + std::to_string(port_) +
                             " user=postgres dbname=postgres connect_timeout=5";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Catches a server that gave up early, for example on a taken port, without waiting for
        // the deadline. The child is reaped here, so pid_ is reset to keep stop() from signalling
        // a stale pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return std::unexpected("postgres exited while starting:\n" + tail(log));
        }
        if (PQping(ping.c_str()) == PQPING_OK) return {};
        // Polling a starting process: nothing to wait on but its socket appearing.
        std::this_thread::sleep_for(20ms);
    }
    (void)stop();
    return std::unexpected("postgres did not accept connections within 120 s:\n" + tail(log));
}

std::expected<void, std::string> Server::stop() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGINT);  // fast shutdown: cut sessions, then exit
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // 0 means still running; an error other than EINTR means there is no such child to wait
        // for.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return {};
}

// Keeps port_, so settings handed out before a stop() still fit afterwards.
std::expected<void, std::string> Server::start() {
    if (running()) return {};
    std::string last;
    // The old postmaster's port may linger for a moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto started = launch();
        if (started) return {};
        last = started.error();
        std::this_thread::sleep_for(200ms);
    }
    return std::unexpected(last);
}

pg::Settings Server::settings(std::string_view dbname) const {
    pg::ConnectParams p;
    p.host = host();
    p.port = port_;
    p.user = user();
    p.password = password_;
    p.dbname = std::string(dbname);
    return pg::Settings::from(p);
}

// Opens a connection for each call. PQexec runs several statements in one implicit transaction, so
// a CREATE DATABASE has to be sent alone.
std::expected<void, std::string> Server::admin(std::string_view sql, std::string_view dbname) {
    pg::ConnectParams p;
    p.host = folder_.string();
    p.port = port_;
    p.user = "postgres";
    p.dbname = std::string(dbname);
    const pg::Settings local = pg::Settings::from(p);
    PGconn* conn = PQconnectdb(local.conninfo().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The text belongs to the connection and is copied before PQfinish frees it; PQfinish is
        // needed even after a failed connect.
        std::string why = PQerrorMessage(conn);
        PQfinish(conn);
        return std::unexpected("admin connection failed: " + why);
    }
    PGresult* r = PQexec(conn, std::string(sql).c_str());
    const auto status = PQresultStatus(r);
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    // Queries that return rows are accepted and their rows dropped.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(why);
    return {};
}

// Quotes the name as an identifier, doubling inner quotes: a"b becomes "a""b". Quoting also
// preserves case, so settings(name) names the same database.
std::expected<pg::Settings, std::string> Server::create_database(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    if (auto made = admin("CREATE DATABASE " + quoted); !made) return std::unexpected(made.error());
    return settings(name);
}

namespace {

// A function-local static is built on first use, whatever the order of static initialisation.
std::unique_ptr<Server>& instance() {
    static std::unique_ptr<Server> s;
    return s;
}

// SetUp keeps a server that server() has already started. TearDown destroys it while the test
// program is still running normally, not during static destruction.
class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (instance()) return;
        auto s = Server::create();
        if (!s) GTEST_FAIL() << "cannot start the test PostgreSQL server: " << s.error();
        instance() = std::move(*s);
    }
    void TearDown() override { instance().reset(); }
};

// Registration happens during static initialisation, before the tests run; GoogleTest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

// The reference is good until TearDown resets the instance.
Server& server() {
    auto& s = instance();
    if (!s) {
        auto made = Server::create();
        if (!made) {
            std::cerr << "cannot start the test PostgreSQL server: " << made.error() << std::endl;
            std::abort();
        }
        s = std::move(*made);
    }
    return *s;
}

// The counter keeps names distinct even when two long test names are cut to the same text. A first
// call from TEST(Repo, Stores) gives "t1_repo_stores".
pg::Settings fresh_settings() {
    static std::atomic<int> counter{0};
    std::string name = "t" + std::to_string(++counter);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name += "_" + sanitize(std::string(info->test_suite_name()) + "_" + info->name());
    auto made = server().create_database(name);
    if (!made) {
        ADD_FAILURE() << "cannot create database " << name << ": " << made.error();
        // The test is already marked as failed; these settings only give the caller something to
        // go on with.
        return server().settings();
    }
    return *made;
}

std::string fresh_database() {
    return fresh_settings().conninfo();
}

}  // namespace pg::testing
