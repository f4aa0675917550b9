#include "kube/runtime/watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kube/runtime/backoff.hpp"
#include "log/log.hpp"

namespace kube::runtime {

namespace asio = boost::asio;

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
    std::string token;
    std::optional<std::string> version;
    bool first = true;
    do {
        auto page = co_await source_.list(token);
        if (stopped_) co_return std::unexpected(SourceError{std::nullopt, "stopped"});
        if (!page) {
            log_failure("list failed", page.error());
            co_return std::unexpected(page.error());
        }
        // Every page of one list shares the first page's snapshot.
        if (!version) version = page->metadata.resource_version.value_or("");
        token = page->metadata.continue_token.value_or("");
        WatcherEvent ev{WatcherEvent::Kind::page, std::move(page->items), first};
        first = false;
        sink_(std::move(ev));
    } while (!token.empty());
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
            auto& ev = **event;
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
            if (auto rv = ev.object.find("metadata"); rv != ev.object.end() && rv->is_object()) {
                if (auto v = rv->find("resourceVersion"); v != rv->end() && v->is_string())
                    version = v->get<std::string>();
            }
            if (ev.type == WatchEventType::bookmark) continue;
            const auto kind = ev.type == WatchEventType::deleted ? WatcherEvent::Kind::deleted
                                                                 : WatcherEvent::Kind::applied;
            WatcherEvent out{kind, {}, false};
            out.objects.push_back(std::move(ev.object));
            sink_(std::move(out));
        }
        open_ = nullptr;
        if (stopped_) break;
        if (!healthy && !co_await pause(retry.next())) break;
    }
    open_ = nullptr;
}

}  // namespace kube::runtime
