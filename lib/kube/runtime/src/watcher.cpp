#include "kube/runtime/watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kube/runtime/backoff.hpp"
#include "log/log.hpp"

namespace kube::runtime {

namespace asio = boost::asio;

namespace {

using Page = SourceResult<SourcePage>;
using PageChannel = asio::experimental::channel<void(boost::system::error_code, Page)>;

// One page, handed over through `out` (which holds one, so this never waits for the taker).
asio::awaitable<void> fetch_page(Source& source, std::string token, std::shared_ptr<PageChannel> out) {
    Page page = co_await source.list(token);
    const boost::system::error_code no_error;
    co_await out->async_send(no_error, std::move(page), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Watcher::Watcher(Source& source, std::function<void(WatcherEvent)> sink, WatcherOptions options)
    : source_(source), sink_(std::move(sink)), options_(std::move(options)) {}

void Watcher::stop() {
    stopped_ = true;
    if (open_ != nullptr) open_->close();
    if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

asio::awaitable<bool> Watcher::pause(std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
    timer_ = timer;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timer_.reset();
    co_return !stopped_;
}

asio::awaitable<SourceResult<std::string>> Watcher::relist() {
    // The next page is asked for before this one is handed to the sink, so the server prepares
    // it while this side takes the current one in. A page in flight is always awaited before
    // returning: it uses the source.
    auto executor = co_await asio::this_coro::executor;
    auto next = std::make_shared<PageChannel>(executor, 1);
    std::optional<std::string> version;
    bool first = true;
    Page page = co_await source_.list("");
    for (;;) {
        if (stopped_) co_return std::unexpected(SourceError{std::nullopt, "stopped"});
        if (!page) {
            log_failure("list failed", page.error());
            co_return std::unexpected(page.error());
        }
        // Every page of one list shares the first page's snapshot.
        if (!version) version = page->list.metadata.resource_version.value_or("");
        std::string token = page->list.metadata.continue_token.value_or("");
        const bool more = !token.empty();
        if (more) asio::co_spawn(executor, fetch_page(source_, std::move(token), next), asio::detached);
        WatcherEvent ev{WatcherEvent::Kind::page, std::move(page->list.items), first,
                        page->list.metadata.remaining_item_count};
        first = false;
        sink_(std::move(ev));
        // The page's document goes back now, before the next page is parsed, so two pages
        // take turns in one document rather than two (each document is fresh memory once).
        page->doc = JsonDoc();
        if (!more) break;
        auto [ec, fetched] = co_await next->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(SourceError{std::nullopt, "list page lost: " + ec.message()});
        page = std::move(fetched);
    }
    sink_(WatcherEvent{WatcherEvent::Kind::listed, {}, false});
    co_return *version;
}

void Watcher::log_failure(const char* message, const SourceError& e) { logging::warn(message, {{"error", e.text}}); }

asio::awaitable<void> Watcher::run() {
    Backoff retry(options_.retry_base, options_.retry_cap);
    std::optional<std::string> version;  // absent: a list is needed
    auto restart = [&](const SourceError& e) {
        if (options_.on_restart) options_.on_restart(e);
    };

    while (!stopped_) {
        if (!version) {
            auto listed = co_await relist();
            if (stopped_) break;
            if (!listed) {
                restart(listed.error());
                if (!co_await pause(retry.next())) break;
                continue;
            }
            version = std::move(*listed);
        }

        auto opened = co_await source_.watch(*version);
        if (stopped_) break;
        if (!opened) {
            log_failure("watch failed", opened.error());
            restart(opened.error());
            // A version that is too old, or a watch that keeps failing, calls for a fresh list.
            if (opened.error().gone() || retry.failures() >= 3) version.reset();
            if (!co_await pause(retry.next())) break;
            continue;
        }
        std::unique_ptr<WatchStream> stream = std::move(*opened);
        open_ = stream.get();
        bool healthy = false;
        while (!stopped_) {
            auto event = co_await stream->next();
            if (stopped_) break;
            if (!event) {
                log_failure("watch stream broke", event.error());
                restart(event.error());
                if (event.error().gone()) version.reset();
                break;
            }
            if (!*event) {  // the server ended the watch: start again from the last version
                healthy = true;
                break;
            }
            auto& ev = (*event)->event;
            if (ev.type == WatchEventType::error) {
                SourceError e{ev.status && ev.status->code ? std::optional<int>(*ev.status->code) : std::nullopt,
                              ev.status && ev.status->message ? *ev.status->message : "watch error"};
                if (e.code == 410) version.reset();
                log_failure("watch error event", e);
                restart(e);
                break;
            }
            healthy = true;
            retry.reset();
            if (auto rv = string_of(member_of(member_of(ev.object, "metadata"), "resourceVersion")))
                version = std::string(*rv);
            if (ev.type == WatchEventType::bookmark) continue;
            const auto kind = ev.type == WatchEventType::deleted ? WatcherEvent::Kind::deleted
                                                                 : WatcherEvent::Kind::applied;
            WatcherEvent out{kind, {}, false};
            out.objects.push_back(ev.object);
            sink_(std::move(out));
        }
        open_ = nullptr;
        if (stopped_) break;
        if (!healthy && !co_await pause(retry.next())) break;
    }
    open_ = nullptr;
}

}  // namespace kube::runtime
