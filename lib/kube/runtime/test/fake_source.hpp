/*
 * Stands in for an API server in the controller tests. Source::list answers from the `lists`
 * queue, and Source::watch opens a Stream over a new Feed that the source and the stream share.
 * The push functions put an item in that feed and wake the stream's next(), or keep it in pending_
 * until the next watch while no feed is open. Feeds have no locks, so pushes and reads must happen
 * on the same thread or strand.
 */
#pragma once
// A scripted Source for controller tests: lists answer from a queue, watches stream events that
// the test pushes, and every call is recorded.

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "kube/core/decode.hpp"
#include "kube/runtime/watcher.hpp"

namespace fake {

namespace asio = boost::asio;
using nlohmann::json;
using kube::runtime::SourceError;
using kube::runtime::SourceResult;

// The namespace is fixed, so name alone identifies an object. Spec and status are given as pairs:
// {{"v", 1}} becomes the JSON object {"v": 1}.
inline json object(const std::string& name, const std::string& rv, json spec = json::object(),
                   json status = json::object()) {
    return json{{"apiVersion", "test/v1"},
                {"kind", "Thing"},
                {"metadata", {{"name", name}, {"namespace", "ns"}, {"resourceVersion", rv}}},
                {"spec", spec},
                {"status", status}};
}

struct Feed {
    // An item has three forms: an error makes next() fail, an empty optional ends the stream in
    // order, and a value is an event.
    std::deque<SourceResult<std::optional<kube::WatchEvent<json>>>> items;
    // Used as a wake-up signal, not as a clock: next() waits on it and a push or close() cancels
    // that wait.
    std::unique_ptr<asio::steady_timer> signal;
    bool closed = false;
};

// The page and the event as a real source hands them over: parsed documents.
inline kube::runtime::SourcePage page_of(const kube::ObjectList<json>& l) {
    kube::runtime::SourcePage page;
    page.doc = kube::JsonDoc::of(json{{"metadata", l.metadata}, {"items", l.items}});
    // The list is read from the document stored in the same page. The dereference relies on the
    // document built just above having the shape of a list.
    page.list = *kube::detail::list_values(page.doc.root());
    return page;
}

inline kube::runtime::SourceEvent event_of(const kube::WatchEvent<json>& ev) {
    kube::runtime::SourceEvent out;
    // An error event carries a Status in its object field, as in the Kubernetes watch protocol;
    // other events carry the object itself.
    json object = ev.type == kube::WatchEventType::error ? json(ev.status.value_or(kube::Status{})) : ev.object;
    out.doc = kube::JsonDoc::of(json{{"type", kube::watch_event_type_name(ev.type)}, {"object", object}});
    out.event = *kube::detail::watch_event_value(out.doc.root());
    return out;
}

class Stream : public kube::runtime::WatchStream {
public:
    explicit Stream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    asio::awaitable<SourceResult<std::optional<kube::runtime::SourceEvent>>> next() override {
        // The loop checks the queue again after each wake-up. Nothing suspends between the check
        // and the wait, so a push on the same thread cannot slip in unnoticed.
        while (feed_->items.empty() && !feed_->closed) {
            // The latest possible time point means the wait ends by cancellation only, and
            // as_tuple turns that cancellation into a value instead of an exception.
            feed_->signal->expires_at(std::chrono::steady_clock::time_point::max());
            co_await feed_->signal->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Checked before the queue, so items still queued when the stream is closed are not
        // delivered.
        if (feed_->closed) co_return std::unexpected(SourceError{std::nullopt, "closed"});
        auto item = std::move(feed_->items.front());
        feed_->items.pop_front();
        if (!item) co_return std::unexpected(item.error());
        if (!*item) co_return std::optional<kube::runtime::SourceEvent>();
        co_return std::optional<kube::runtime::SourceEvent>(event_of(**item));
    }
    void close() override {
        // A waiting next() is woken by the cancel and finds this flag set; push_item() sees it too
        // and saves later items for the next watch.
        feed_->closed = true;
        feed_->signal->cancel();
    }

private:
    std::shared_ptr<Feed> feed_;
};

class Source : public kube::runtime::Source {
public:
    explicit Source(asio::any_io_executor ex) : ex_(ex) {}

    std::deque<SourceResult<kube::ObjectList<json>>> lists;
    std::vector<std::string> watch_versions;  // every watch() call's resourceVersion
    int list_calls = 0;
    // Set: list() throws this, as a source with a fault would.
    std::string throw_on_list;

    asio::awaitable<SourceResult<kube::runtime::SourcePage>> list(const std::string& token) override {
        // The call and its token are recorded before anything can fail, so failed calls count as
        // well.
        ++list_calls;
        list_tokens.push_back(token);
        if (!throw_on_list.empty()) throw std::runtime_error(throw_on_list);
        // More calls than scripted lists get an error and not an empty list, which would look as
        // if every object had been deleted.
        if (lists.empty()) co_return std::unexpected(SourceError{500, "no list scripted"});
        auto l = std::move(lists.front());
        lists.pop_front();
        if (!l) co_return std::unexpected(l.error());
        co_return page_of(*l);
    }
    asio::awaitable<SourceResult<std::unique_ptr<kube::runtime::WatchStream>>> watch(
        const std::string& rv) override {
        watch_versions.push_back(rv);
        // Each watch gets a new feed. Items pushed while none was open move into it in order, but
        // items left unread in the previous feed do not.
        feed_ = std::make_shared<Feed>();
        feed_->signal = std::make_unique<asio::steady_timer>(ex_);
        for (auto& p : pending_) feed_->items.push_back(std::move(p));
        pending_.clear();
        co_return std::make_unique<Stream>(feed_);
    }

    std::vector<std::string> list_tokens;  // every list() call's continue token

    static kube::ObjectList<json> list_of(std::vector<json> items, std::string rv, std::string next = "") {
        kube::ObjectList<json> l;
        l.metadata.resource_version = rv;
        // An empty `next` leaves the continue token unset, which marks the last page.
        if (!next.empty()) l.metadata.continue_token = next;
        l.items = std::move(items);
        return l;
    }

    void push(kube::WatchEventType type, json obj) {
        kube::WatchEvent<json> ev;
        ev.type = type;
        ev.object = std::move(obj);
        push_item(std::optional<kube::WatchEvent<json>>(std::move(ev)));
    }
    // Gone arrives as an event on a working stream: an error event whose Status has code 410, the
    // Kubernetes answer for a version too old to watch from. push_break() instead makes next()
    // itself fail.
    void push_gone() {
        kube::WatchEvent<json> ev;
        ev.type = kube::WatchEventType::error;
        ev.status = kube::Status{};
        ev.status->code = 410;
        ev.status->message = "too old resource version";
        push_item(std::optional<kube::WatchEvent<json>>(std::move(ev)));
    }
    void push_break() { push_item(std::unexpected(SourceError{std::nullopt, "connection reset"})); }

private:
    void push_item(SourceResult<std::optional<kube::WatchEvent<json>>> item) {
        if (!feed_ || feed_->closed) {
            pending_.push_back(std::move(item));
            return;
        }
        // The item is queued before the wake-up. If nobody is waiting, the cancel does nothing and
        // the next call to next() finds the item.
        feed_->items.push_back(std::move(item));
        feed_->signal->cancel();
    }

    asio::any_io_executor ex_;
    std::shared_ptr<Feed> feed_;
    std::vector<SourceResult<std::optional<kube::WatchEvent<json>>>> pending_;
};

}  // namespace fake
