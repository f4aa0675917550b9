#include "kube/runtime/api_source.hpp"

namespace kube::runtime {

namespace asio = boost::asio;

namespace {

SourceError source_error(const Error& e) {
    const int code = e.is_gone() ? 410 : e.code();
    return SourceError{code == 0 ? std::nullopt : std::optional<int>(code), e.text()};
}

class ApiWatchStream : public WatchStream {
public:
    explicit ApiWatchStream(kube::WatchStream<nlohmann::json> stream) : stream_(std::move(stream)) {}

    asio::awaitable<SourceResult<std::optional<WatchEvent<nlohmann::json>>>> next() override {
        auto ev = co_await stream_.next();
        if (!ev) co_return std::unexpected(source_error(ev.error()));
        co_return std::move(*ev);
    }
    void close() override { stream_.raw()->close(); }

private:
    kube::WatchStream<nlohmann::json> stream_;
};

class ApiSource : public Source {
public:
    ApiSource(DynamicApi api, ApiSourceOptions options) : api_(std::move(api)), options_(options) {}

    asio::awaitable<SourceResult<ObjectList<nlohmann::json>>> list(const std::string& continue_token) override {
        auto params = ListParams().page(options_.page_size).without_managed_fields();
        if (!continue_token.empty()) params.after(continue_token);
        auto l = co_await api_.list(std::move(params));
        if (!l) co_return std::unexpected(source_error(l.error()));
        co_return std::move(*l);
    }

    asio::awaitable<SourceResult<std::unique_ptr<WatchStream>>> watch(const std::string& version) override {
        auto params = WatchParams()
                          .from(version)
                          .server_timeout(options_.watch_timeout_seconds)
                          .idle(options_.idle_timeout)
                          .without_managed_fields();
        auto w = co_await api_.watch(std::move(params));
        if (!w) co_return std::unexpected(source_error(w.error()));
        co_return std::unique_ptr<WatchStream>(std::make_unique<ApiWatchStream>(std::move(*w)));
    }

private:
    DynamicApi api_;
    ApiSourceOptions options_;
};

}  // namespace

std::shared_ptr<Source> api_source(Client client, Resource resource, std::optional<std::string> ns,
                                   ApiSourceOptions options) {
    return std::make_shared<ApiSource>(DynamicApi(std::move(client), std::move(resource), std::move(ns)), options);
}

}  // namespace kube::runtime
