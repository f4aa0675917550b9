#pragma once
// Keeps a view of every object of one kind: list, then watch from the list's resourceVersion with
// bookmarks; after a broken stream it watches again from the last version it saw, and after 410
// Gone (or any failed watch start that keeps failing) it lists again. Failures are retried with
// a growing delay. No object is lost: a relist reports the complete set, and the consumer
// compares it with what it knew.
//
// The watcher is written against `Source`, so that the cluster client (see api_source.hpp) and
// tests (fakes without sockets) can feed it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "kube/core/json_doc.hpp"
#include "kube/core/list.hpp"

namespace kube::runtime {

struct SourceError {
    // The HTTP status or the Status code of an ERROR event; absent for transport failures.
    std::optional<int> code;
    std::string text;

    bool gone() const { return code == 410; }
};

template <typename T>
using SourceResult = std::expected<T, SourceError>;

// A list page as parsed: its metadata, and its objects as values inside `doc`.
struct SourcePage {
    JsonDoc doc;
    ObjectList<JsonValue> list;
};

// A watch event as parsed: its object is a value inside `doc`.
struct SourceEvent {
    JsonDoc doc;
    WatchEvent<JsonValue> event;
};

class WatchStream {
public:
    virtual ~WatchStream() = default;
    // The next event; absent when the server ended the stream normally. A silent connection must
    // end in an error within the source's idle timeout.
    virtual boost::asio::awaitable<SourceResult<std::optional<SourceEvent>>> next() = 0;
    // Ends the stream at once; a pending next() fails.
    virtual void close() = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // One page of the list; `continue_token` is empty for the first page, else the previous
    // page's `metadata.continue`. A source that does not page answers everything at once.
    virtual boost::asio::awaitable<SourceResult<SourcePage>> list(const std::string& continue_token) = 0;
    virtual boost::asio::awaitable<SourceResult<std::unique_ptr<WatchStream>>> watch(
        const std::string& resource_version) = 0;
    // Asks for the first page of the next list now, on `executor`, for a caller with more to do
    // before it lists; that list's first call takes the page. A source may do nothing here.
    virtual void prefetch(boost::asio::any_io_executor /*executor*/) {}
};

// What the watcher reports.
// A relist comes as its pages, the first one marked, then `listed`: together they are every
// object there is now (pages keep the memory a relist needs bounded).
struct WatcherEvent {
    enum class Kind { page, listed, applied, deleted };
    Kind kind;
    // page: the page's objects; applied/deleted: the one object; listed: none. The values lie in
    // a document that lives until the sink returns.
    std::vector<JsonValue> objects;
    bool first_page = false;
    // page: how many objects the server said come after this page (an estimate, when it says).
    std::optional<std::int64_t> remaining{};
};

struct WatcherOptions {
    std::chrono::milliseconds retry_base = std::chrono::milliseconds(250);
    std::chrono::milliseconds retry_cap = std::chrono::seconds(30);
    // Called with every restart of the stream (a relist or a watch that had to start again after
    // a failure); for metrics and logs.
    std::function<void(const SourceError&)> on_restart;
};

// Runs on the caller's executor (a strand or a one-thread io_context); run() and stop() must be
// called there.
class Watcher {
public:
    Watcher(Source& source, std::function<void(WatcherEvent)> sink, WatcherOptions options = {});

    // Reports every event to the sink until stop(); returns soon after stop().
    boost::asio::awaitable<void> run();
    // Closes the open stream and ends a pending retry wait.
    void stop();

private:
    boost::asio::awaitable<bool> pause(std::chrono::milliseconds delay);
    // Lists every page; the resourceVersion to watch from.
    boost::asio::awaitable<SourceResult<std::string>> relist();
    // Plain function: see the note on initializer lists in coroutines in leader.cpp.
    static void log_failure(const char* message, const SourceError& e);

    Source& source_;
    std::function<void(WatcherEvent)> sink_;
    WatcherOptions options_;
    bool stopped_ = false;
    WatchStream* open_ = nullptr;
    std::shared_ptr<void> timer_;  // the retry wait in progress, if any
};

}  // namespace kube::runtime
