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
    explicit ApiWatchStream(std::shared_ptr<RawWatch> raw) : raw_(std::move(raw)) {}

    asio::awaitable<SourceResult<std::optional<SourceEvent>>> next() override {
        auto doc = co_await raw_->next_doc();
        if (!doc) co_return std::unexpected(source_error(doc.error()));
        if (!*doc) co_return std::optional<SourceEvent>();
        SourceEvent out;
        out.doc = std::move(**doc);
        auto ev = kube::detail::watch_event_value(out.doc.root());
        if (!ev) co_return std::unexpected(source_error(Error::decode_failure("cannot decode watch event: " + ev.error())));
        if (ev->type == WatchEventType::error && ev->status && ev->status->code == 410)
            co_return std::unexpected(source_error(Error::from_status(*ev->status)));
        out.event = std::move(*ev);
        co_return std::optional<SourceEvent>(std::move(out));
    }
    void close() override { raw_->close(); }

private:
    std::shared_ptr<RawWatch> raw_;
};

class ApiSource : public Source {
public:
    ApiSource(DynamicApi api, ApiSourceOptions options) : api_(std::move(api)), options_(options) {}

    asio::awaitable<SourceResult<SourcePage>> list(const std::string& continue_token) override {
        auto params = ListParams().page(options_.page_size).without_managed_fields();
        if (!continue_token.empty()) params.after(continue_token);
        auto doc = co_await api_.list_doc(std::move(params));
        if (!doc) co_return std::unexpected(source_error(doc.error()));
        SourcePage page;
        page.doc = std::move(*doc);
        auto list = kube::detail::list_values(page.doc.root());
        if (!list)
            co_return std::unexpected(source_error(Error::decode_failure(
                "cannot decode the list of " + api_.resource().plural + ": " + list.error())));
        page.list = std::move(*list);
        co_return page;
    }

    asio::awaitable<SourceResult<std::unique_ptr<WatchStream>>> watch(const std::string& version) override {
        auto params = WatchParams()
                          .from(version)
                          .server_timeout(options_.watch_timeout_seconds)
                          .idle(options_.idle_timeout)
                          .without_managed_fields();
        auto w = co_await api_.watch(std::move(params));
        if (!w) co_return std::unexpected(source_error(w.error()));
        co_return std::unique_ptr<WatchStream>(std::make_unique<ApiWatchStream>(w->raw()));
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
