#include "kube/runtime/api_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kube/core/decode.hpp"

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

class ApiSource : public Source, public std::enable_shared_from_this<ApiSource> {
public:
    ApiSource(DynamicApi api, ApiSourceOptions options) : api_(std::move(api)), options_(options) {}

    // A page's continue token comes before its items: it is found by a scan of the page's first
    // bytes, and the next page is asked for at once, while the rest of this one is read and then
    // parsed, and while the server prepares the next one. (The watcher asks for the next page
    // too, after this one is parsed: it finds it on its way.)
    asio::awaitable<SourceResult<SourcePage>> list(const std::string& continue_token) override {
        auto executor = co_await asio::this_coro::executor;
        std::expected<std::string, Error> text;
        if (ahead_ && ahead_->token == continue_token) {
            auto ahead = std::move(*ahead_);
            ahead_.reset();
            auto [ec, fetched] = co_await ahead.page->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec)
                text = std::unexpected(Error::decode_failure("list page lost: " + ec.message()));
            else
                text = std::move(fetched);
        } else {
            ahead_.reset();  // for another list: its answer is dropped when it comes
            text = co_await fetch(api_, options_.page_size, continue_token, spares_, ask_on_start(executor));
        }
        if (!text) co_return std::unexpected(source_error(text.error()));
        // The whole text, in case its first bytes held no token (a page that came in small
        // reads, or a server that writes the items first).
        auto hint = list_continue_hint(*text);
        if (hint && !hint->empty() && !(ahead_ && ahead_->token == *hint)) {
            read_ahead(executor, *hint);
            // The next page's request goes out before this one is parsed: the request starts in
            // a handler of its own, which would otherwise wait for this page's parse and its
            // handing on, while the server sat idle.
            co_await asio::post(executor, asio::use_awaitable);
        }

        SourcePage page;
        auto doc = JsonDoc::parse_in_place(*text, ReadOptions{.drop_managed_fields = true});
        spares_->keep(std::move(*text));  // the document holds what it read
        if (!doc) co_return std::unexpected(source_error(Error::decode_failure("the list of " + api_.resource().plural +
                                                                               " is not JSON")));
        page.doc = std::move(*doc);
        auto list = kube::detail::list_values(page.doc.root());
        if (!list)
            co_return std::unexpected(source_error(Error::decode_failure(
                "cannot decode the list of " + api_.resource().plural + ": " + list.error())));
        page.list = std::move(*list);
        // The scans are hints; a page asked for with any other token than this page's is not used.
        if (ahead_ && page.list.metadata.continue_token != ahead_->token) ahead_.reset();
        co_return page;
    }

    void prefetch(asio::any_io_executor executor) override {
        if (ahead_) return;
        read_ahead(executor, "");
        // The second page is asked for while the first is read, on a second connection: it is
        // opened while the server prepares the first page, once that page's request is out (a
        // timer's handler runs after those of the I/O that is ready with it).
        auto open_second = [](Client client) -> asio::awaitable<void> {
            auto on = co_await asio::this_coro::executor;
            asio::steady_timer after_io(on, asio::steady_timer::duration::zero());
            co_await after_io.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)co_await client.open_idle();  // a failure shows on the request that would have used it
        };
        asio::co_spawn(executor, open_second(api_.client()), asio::detached);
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
    using Text = std::expected<std::string, Error>;
    using PageChannel = asio::experimental::channel<void(boost::system::error_code, Text)>;
    struct Ahead {
        std::string token;
        std::shared_ptr<PageChannel> page;
    };

    // Texts of parsed pages, to read the next pages into. Pages are of about one size, and a
    // page read into fresh memory takes a page fault for every 4 KiB of it before it can be
    // parsed. A text is taken when an answer comes, not when its request
    // goes out: by then the page before it has been parsed and its text is back here, so a
    // list with a page in flight turns over one text rather than two.
    struct Spares {
        std::vector<std::string> texts;

        std::string take() {
            if (texts.empty()) return {};
            std::string text = std::move(texts.back());
            texts.pop_back();
            return text;
        }
        void keep(std::string text) {
            if (texts.size() < 2 && text.capacity() <= (std::size_t{1} << 20)) texts.push_back(std::move(text));
        }
    };

    using OnStart = std::function<void(std::string_view)>;

    // The fetches share the spares: a page asked for ahead may come after this source is gone.
    static asio::awaitable<Text> fetch(DynamicApi api, std::int64_t page_size, std::string token,
                                       std::shared_ptr<Spares> spares, OnStart on_start) {
        auto params = ListParams().page(page_size);
        if (!token.empty()) params.after(std::move(token));
        std::function<std::string()> storage = [spares = std::move(spares)] { return spares->take(); };
        co_return co_await api.list_text(std::move(params), std::move(storage), std::move(on_start));
    }

    // Told a page's first bytes: asks for the next page when they hold its token, unless a page
    // not yet taken is ahead already (this one, or one the list may still ask for: one page is
    // read ahead at most). A fetch may outlive the source (a page asked for ahead, never taken).
    OnStart ask_on_start(asio::any_io_executor executor) {
        return [weak = weak_from_this(), executor = std::move(executor)](std::string_view start) {
            auto self = weak.lock();
            if (!self || self->ahead_) return;
            auto hint = list_continue_hint(start);
            if (hint && !hint->empty()) self->read_ahead(executor, *hint);
        };
    }

    void read_ahead(asio::any_io_executor executor, const std::string& token) {
        auto page = std::make_shared<PageChannel>(executor, 1);
        ahead_ = Ahead{token, page};
        auto run = [](DynamicApi api, std::int64_t page_size, std::string t, std::shared_ptr<Spares> spares,
                      OnStart on_start, std::shared_ptr<PageChannel> out) -> asio::awaitable<void> {
            Text text = co_await fetch(std::move(api), page_size, std::move(t), std::move(spares), std::move(on_start));
            // The channel holds one answer, so this never waits, even when nobody takes it.
            co_await out->async_send(boost::system::error_code{}, std::move(text), asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(page->get_executor(),
                       run(api_, options_.page_size, token, spares_, ask_on_start(executor), page), asio::detached);
    }

    DynamicApi api_;
    ApiSourceOptions options_;
    std::optional<Ahead> ahead_;
    std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
};

}  // namespace

std::shared_ptr<Source> api_source(Client client, Resource resource, std::optional<std::string> ns,
                                   ApiSourceOptions options) {
    return std::make_shared<ApiSource>(DynamicApi(std::move(client), std::move(resource), std::move(ns)), options);
}

}  // namespace kube::runtime
