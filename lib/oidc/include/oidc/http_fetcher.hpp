#pragma once
// The Fetcher of oidc::Client over the project's HTTP client: each exchange bounded by
// `timeout` and its answer by `body_limit` (discovery documents, key sets and token answers are
// small).

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/client.hpp"
#include "oidc/client.hpp"

namespace oidc {

struct HttpFetcherOptions {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    std::size_t body_limit = 1024 * 1024;
};

std::shared_ptr<Fetcher> http_fetcher(http::Client client, HttpFetcherOptions options = {});

}  // namespace oidc
