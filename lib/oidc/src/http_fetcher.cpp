/*
 * Adapts the general HTTP client to the `Fetcher` interface used by the login code. Both `get` and
 * `post` assemble a request and pass it through `send`, which applies the shared limits and
 * reduces the answer to status and body.
 */
#include "oidc/http_fetcher.hpp"

namespace oidc {
namespace {

class HttpFetcher final : public Fetcher {
  public:
    HttpFetcher(http::Client client, HttpFetcherOptions options)
        : client_(std::move(client)), options_(options) {}

    boost::asio::awaitable<std::expected<FetchResponse, std::string>> get(std::string url) override {
        http::ClientRequest request;
        request.method = boost::beast::http::verb::get;
        request.url = std::move(url);
        // Asks for JSON, which is what the discovery and key set parsers read; `post` leaves its
        // headers entirely to the caller.
        request.headers.push_back({"Accept", "application/json"});
        co_return co_await send(std::move(request));
    }

    boost::asio::awaitable<std::expected<FetchResponse, std::string>> post(
        std::string url, std::string body,
        std::vector<std::pair<std::string, std::string>> headers) override {
        http::ClientRequest request;
        request.method = boost::beast::http::verb::post;
        request.url = std::move(url);
        request.body = std::move(body);
        // The vector was taken by value, so its strings can be moved out instead of copied.
        for (auto& [name, value] : headers) request.headers.push_back({std::move(name), std::move(value)});
        co_return co_await send(std::move(request));
    }

  private:
    boost::asio::awaitable<std::expected<FetchResponse, std::string>> send(http::ClientRequest request) {
        // Set here, after the caller's part is filled in, so no request leaves without the
        // configured timeout and body limit.
        request.timeout = options_.timeout;
        request.body_limit = options_.body_limit;
        auto answer = co_await client_.request(std::move(request));
        // Only a request that got no answer is an error here, flattened to text. An answer of 404
        // or 500 is a normal result, and callers must look at `status`.
        if (!answer) co_return std::unexpected(answer.error().text());
        co_return FetchResponse{answer->status, std::move(answer->body)};
    }

    http::Client client_;
    HttpFetcherOptions options_;
};

}  // namespace

std::shared_ptr<Fetcher> http_fetcher(http::Client client, HttpFetcherOptions options) {
    return std::make_shared<HttpFetcher>(std::move(client), options);
}

}  // namespace oidc
