#pragma once
// A throwaway PostgreSQL 15 server for tests, one per test binary.
//
//   TEST(Repo, Stores) {
//       auto settings = pg::testing::fresh_settings();   // a new, empty database for this test
//       ...
//   }
//
// Linking pg_testing registers a GoogleTest environment that starts the server before the first
// test (initdb into a temporary folder, a free loopback port, its unix socket in the same folder;
// as the `postgres` user when the run is root) and stops it and removes the folder after the last.
// The server also dies with the test process if that is killed. A failed start fails the run with
// the server's log.
//
// The superuser "postgres" has a random SCRAM password: TCP connections (what the settings below
// describe) always authenticate by password, so roles created by tests can log in over TCP too;
// the unix socket trusts local users and serves the fixture's own admin statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pg/settings.hpp"

namespace pg::testing {

class Server {
  public:
    // initdb and start; the error holds the reason and the tail of the server's log.
    static std::expected<std::unique_ptr<Server>, std::string> create();
    ~Server();  // stops the server and removes its folder
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stop (fast shutdown: sessions are cut) and start again on the same port, for tests of "the
    // database is down". Call them from the test's own thread.
    std::expected<void, std::string> stop();
    std::expected<void, std::string> start();
    bool running() const;

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    std::string user() const { return "postgres"; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& folder() const { return folder_; }

    // The superuser over TCP with its password.
    pg::Settings settings(std::string_view dbname = "postgres") const;
    // A new empty database; fails when the name exists.
    std::expected<pg::Settings, std::string> create_database(std::string_view name);
    // Runs statements as the superuser over the unix socket (blocking; test set-up only).
    std::expected<void, std::string> admin(std::string_view sql, std::string_view dbname = "postgres");

  private:
    Server() = default;
    std::expected<void, std::string> launch();

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::string password_;
    int pid_ = -1;
    int run_uid_ = -1, run_gid_ = -1;  // set when the run is root
};

// The binary's server; starts it on first use if the environment has not. Aborts the binary with
// the reason when it cannot start.
Server& server();

// A new database named after the running test, and settings (superuser, TCP) that reach it.
pg::Settings fresh_settings();
std::string fresh_database();  // the same as a conninfo string

}  // namespace pg::testing
