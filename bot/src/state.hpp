#pragma once
// The shared state every handler of the web service receives, by value: copies are cheap (one
// pool handle, two small records and shared references) and all point at the same parts.

#include <memory>
#include <string>

#include "claims.hpp"
#include "metrics/metrics.hpp"
#include "pg/pool.hpp"

namespace bot {

class BotManager;
class Authenticator;

// What the handlers need to know about where the service is reached and what they count.
struct Web {
    // Scheme, host and port users reach the service at, e.g. "https://bots.example.com": the only
    // Origin a cookie-authenticated WebSocket may come from.
    std::string public_origin;
    // Session cookies carry Secure when the public URL is https.
    bool secure_cookies = false;
    metrics::Counter entries_sent;
    metrics::Counter subscribers_lagged;
};

struct AppState {
    std::shared_ptr<pg::Pool> db;
    OidcConfig oidc;
    // Verifies sessions and bearer tokens for the configured provider (and runs its sign-in).
    std::shared_ptr<Authenticator> oidc_client;
    std::shared_ptr<BotManager> bot_manager;
    std::shared_ptr<const Web> web;
};

}  // namespace bot
