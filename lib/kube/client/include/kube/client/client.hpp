#pragma once
// The cluster client: a shared handle over one API server, and handles per kind.
//
//   auto client = kube::Client::create(executor, *kube::load_config({}));
//   kube::Api<kube::Secret> secrets(*client, "tenant");
//   auto s = co_await secrets.get_opt("demo-db");          // absent when not found
//   auto r = co_await secrets.apply("demo-db", secret, "bouncer-operator");
//   kube::DynamicApi routes(*client, route_resource, "tenant");  // plain JSON bodies
//
// Operations and their requests:
//   get          GET object; a missing object is an error (is_not_found())
//   get_opt      GET object; 404 gives std::nullopt
//   create       POST collection; an existing name is an error (is_already_exists())
//   apply        PATCH object, application/apply-patch+yaml, ?fieldManager=..&force=true, the
//                whole object as JSON (metadata.managedFields is left out)
//   apply_status the same on object/status
//   *_discard    create, apply and apply_status for callers that drop the answer: the same
//                request, and the body is read but not parsed (an applied object comes back
//                whole, managedFields and all, and decoding it costs more than sending it)
//   patch_json   PATCH object, application/json-patch+json
//   patch_merge  PATCH object, application/merge-patch+json
//   remove       DELETE object; the server's answer (the object, or a Status) as JSON
//   list         GET collection; items and the list's resourceVersion
//   watch        GET collection?watch=true&resourceVersion=..&allowWatchBookmarks=true, streamed
//
// Every failure is one kube::Error. Each request is bounded by ClientOptions::timeout; a
// watch's reads are bounded by WatchParams::idle_timeout, so a silent stream counts as dead.
// Handles are cheap copies sharing one connection pool; the client may be used from many
// coroutines at once.
//
// Caveat (g++ 12): a braced temporary in a co_await expression, `co_await api.create(Secret{..})`,
// is destroyed twice by that compiler. Pass a named variable or a function's result. The
// parameter types below that are not records (ListParams, WatchParams) are built by chained
// setters, so that mistake cannot be made with them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/client/config.hpp"
#include "kube/client/error.hpp"
#include "kube/core/decode.hpp"
#include "kube/core/json_doc.hpp"
#include "kube/core/list.hpp"
#include "kube/core/resource.hpp"

namespace kube {

// One finished API request, for a metrics layer: the operation ("get", "list", "watch",
// "create", "apply", "patch", "delete"), the HTTP method and the HTTP status (0 when no answer
// came).
struct RequestRecord {
    std::string_view verb;
    std::string_view method;
    int code = 0;
};

struct ClientOptions {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    std::size_t body_limit = 64 * 1024 * 1024;
    // Largest single watch event.
    std::size_t watch_event_limit = 16 * 1024 * 1024;
    // Called after every request, on the thread that made it. Keep it cheap.
    std::function<void(const RequestRecord&)> on_request{};
    std::string user_agent = "irc-hosting";
};

class ListParams {
public:
    ListParams() {}
    ListParams& labels(std::string selector) { label_selector = std::move(selector); return *this; }
    ListParams& fields(std::string selector) { field_selector = std::move(selector); return *this; }
    ListParams& page(std::int64_t n) { limit = n; return *this; }
    // The next page of a paged list: the `continue` token of the previous one.
    ListParams& after(std::string token) { continue_token = std::move(token); return *this; }
    // Items come without metadata.managedFields (left out while parsing: less to build).
    ListParams& without_managed_fields() { drop_managed_fields = true; return *this; }

    std::optional<std::string> label_selector;
    std::optional<std::string> field_selector;
    std::optional<std::int64_t> limit;
    std::optional<std::string> continue_token;
    bool drop_managed_fields = false;
};

class WatchParams {
public:
    WatchParams() {}
    WatchParams& from(std::string version) { resource_version = std::move(version); return *this; }
    WatchParams& labels(std::string selector) { label_selector = std::move(selector); return *this; }
    WatchParams& fields(std::string selector) { field_selector = std::move(selector); return *this; }
    WatchParams& server_timeout(std::int64_t seconds) { timeout_seconds = seconds; return *this; }
    WatchParams& idle(std::chrono::steady_clock::duration d) { idle_timeout = d; return *this; }
    WatchParams& bookmarks(bool on) { allow_bookmarks = on; return *this; }
    // Event objects come without metadata.managedFields.
    WatchParams& without_managed_fields() { drop_managed_fields = true; return *this; }

    std::optional<std::string> resource_version;
    std::optional<std::string> label_selector;
    std::optional<std::string> field_selector;
    bool allow_bookmarks = true;
    // Asks the server to end the watch after this long; the caller then watches again.
    std::int64_t timeout_seconds = 290;
    // A read that waits longer than this fails; by default the server timeout plus 30 s.
    std::optional<std::chrono::steady_clock::duration> idle_timeout;
    bool drop_managed_fields = false;
};

class RawWatch;

// The events of one watch request, decoded as T (nlohmann::json for dynamic kinds).
// `next()` yields the next event, std::nullopt when the server ended the stream (watch again
// from the last resourceVersion seen), or an Error: transport failures, undecodable events,
// and 410 (an ERROR event with code 410, kind gone). Other ERROR events are yielded as events.
template <typename T>
class WatchStream {
public:
    explicit WatchStream(std::shared_ptr<RawWatch> raw) : raw_(std::move(raw)) {}
    boost::asio::awaitable<std::expected<std::optional<WatchEvent<T>>, Error>> next();
    std::shared_ptr<RawWatch> raw() const { return raw_; }

private:
    std::shared_ptr<RawWatch> raw_;
};

class Client {
public:
    static std::expected<Client, Error> create(boost::asio::any_io_executor executor, Config config,
                                               ClientOptions options = {});

    const Config& config() const;
    const std::optional<std::string>& default_namespace() const { return config().default_namespace; }

    // The transport under the handles: one request to `path_and_query` (already encoded).
    // `verb` names the operation for the request hook. Error answers become Errors; a 2xx
    // body is parsed as JSON (an empty body gives null), or, with `discard_answer`, read and
    // dropped (the result is then null).
    struct Request {
        boost::beast::http::verb method = boost::beast::http::verb::get;
        std::string path_and_query;
        std::string body;
        std::string content_type;
        std::string_view verb = "get";
        bool discard_answer = false;
        bool drop_managed_fields = false;
        // A 404 is all the caller wants to know: its Status body is not read.
        bool absent_is_enough = false;
        // Sending it twice does what sending it once does (see http::ClientRequest).
        bool replayable = false;
        // Where the answer's text is read, and who is told its first bytes (see
        // http::ClientRequest's answer_storage and on_body_start).
        std::function<std::string()> answer_storage{};
        std::function<void(std::string_view)> on_body_start{};
    };
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> send(Request request) const;
    // The same, with the body parsed into a document (an empty body gives null).
    boost::asio::awaitable<std::expected<JsonDoc, Error>> send_doc(Request request) const;
    // The same, with the body as it came (empty when the caller discards it).
    boost::asio::awaitable<std::expected<std::string, Error>> send_text(Request request) const;
    // Opens a connection to the API server and keeps it idle, for a request that will go out
    // while another is in flight (see http::Client::open_idle).
    boost::asio::awaitable<std::expected<void, Error>> open_idle() const;
    boost::asio::awaitable<std::expected<std::shared_ptr<RawWatch>, Error>> open_watch(std::string path_and_query,
                                                                                      std::chrono::steady_clock::duration idle,
                                                                                      bool drop_managed_fields = false) const;

    struct State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A handle for one kind, scoped to a namespace (or to all namespaces, for list and watch, and
// for cluster-scoped kinds), with JSON bodies.
//
// An object already written as JSON text (kube::encode_text) is sent as it is: the writes that
// take a JsonText skip building and dumping a tree, which is most of what a write costs here.
// Its text must be one JSON object without managedFields.
struct JsonText {
    std::string text;
};

class DynamicApi {
public:
    DynamicApi(Client client, Resource resource, std::optional<std::string> ns)
        : client_(std::move(client)), resource_(std::move(resource)), ns_(std::move(ns)) {}
    static DynamicApi all(Client client, Resource resource) {
        return DynamicApi(std::move(client), std::move(resource), std::nullopt);
    }

    const Resource& resource() const { return resource_; }
    const Client& client() const { return client_; }
    const std::optional<std::string>& ns() const { return ns_; }

    boost::asio::awaitable<std::expected<nlohmann::json, Error>> get(std::string name) const;
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, Error>> get_opt(std::string name) const;
    // The same reads as parsed documents, for decoding records from (see json_doc.hpp).
    boost::asio::awaitable<std::expected<JsonDoc, Error>> get_doc(std::string name) const;
    boost::asio::awaitable<std::expected<std::optional<JsonDoc>, Error>> get_opt_doc(std::string name) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> create(nlohmann::json object) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> apply(std::string name, nlohmann::json object,
                                                                       std::string field_manager) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> apply_status(std::string name, nlohmann::json document,
                                                                              std::string field_manager) const;
    // The same writes, without the server's answer.
    boost::asio::awaitable<std::expected<void, Error>> create_discard(nlohmann::json object) const;
    boost::asio::awaitable<std::expected<void, Error>> apply_discard(std::string name, nlohmann::json object,
                                                                     std::string field_manager) const;
    boost::asio::awaitable<std::expected<void, Error>> apply_status_discard(std::string name, nlohmann::json document,
                                                                            std::string field_manager) const;
    boost::asio::awaitable<std::expected<void, Error>> create_discard(JsonText object) const;
    boost::asio::awaitable<std::expected<void, Error>> apply_discard(std::string name, JsonText object,
                                                                     std::string field_manager) const;
    boost::asio::awaitable<std::expected<void, Error>> apply_status_discard(std::string name, JsonText document,
                                                                            std::string field_manager) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> patch_json(std::string name, nlohmann::json patch) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> patch_merge(std::string name, nlohmann::json patch) const;
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> remove(std::string name) const;
    // The list as sent (its `items` and `metadata.resourceVersion`).
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> list_json(ListParams params) const;
    boost::asio::awaitable<std::expected<JsonDoc, Error>> list_doc(ListParams params) const;
    // The list's text, unparsed (see kube/core/json_doc.hpp's list_continue_hint), read into
    // `storage`; `on_start` is told its first bytes as soon as they come (see
    // http::ClientRequest's answer_storage and on_body_start).
    boost::asio::awaitable<std::expected<std::string, Error>> list_text(
        ListParams params, std::function<std::string()> storage = {},
        std::function<void(std::string_view)> on_start = {}) const;
    boost::asio::awaitable<std::expected<ObjectList<nlohmann::json>, Error>> list(ListParams params) const;
    boost::asio::awaitable<std::expected<WatchStream<nlohmann::json>, Error>> watch(WatchParams params) const;

    // Name absent from a write: an error before any request (an empty segment would address
    // the collection instead).
    std::optional<Error> check_name(const std::string& name) const;

private:
    // A GET of the object; `optional`: a 404 is all the caller wants to know.
    std::expected<Client::Request, Error> get_request(const std::string& name, bool optional) const;
    Client::Request list_request(ListParams params) const;
    std::expected<Client::Request, Error> create_request(std::string body) const;
    std::expected<Client::Request, Error> apply_request(const std::string& name, std::string body,
                                                        std::string field_manager) const;
    // The object's JSON text, without the managedFields that the server refuses in an apply
    // (an object read back and applied again would carry them).
    static std::string apply_body(nlohmann::json& object);
    std::expected<Client::Request, Error> apply_status_request(const std::string& name, std::string document,
                                                               std::string field_manager) const;

    Client client_;
    Resource resource_;
    std::optional<std::string> ns_;
};

// A typed handle: the same operations with records of T (a record with a static resource()).
template <typename T>
    requires HasResource<T>
class Api {
public:
    Api(Client client, std::string ns) : raw_(std::move(client), T::resource(), std::move(ns)) {}
    static Api all(Client client) { return Api(DynamicApi::all(std::move(client), T::resource())); }

    const DynamicApi& dynamic() const { return raw_; }

    boost::asio::awaitable<std::expected<T, Error>> get(std::string name) const {
        auto doc = co_await raw_.get_doc(std::move(name));
        if (!doc) co_return std::unexpected(doc.error());
        co_return typed(doc->root());
    }
    boost::asio::awaitable<std::expected<std::optional<T>, Error>> get_opt(std::string name) const {
        auto doc = co_await raw_.get_opt_doc(std::move(name));
        if (!doc) co_return std::unexpected(doc.error());
        if (!*doc) co_return std::optional<T>();
        auto t = typed((*doc)->root());
        if (!t) co_return std::unexpected(t.error());
        co_return std::optional<T>(std::move(*t));
    }
    boost::asio::awaitable<std::expected<T, Error>> create(T object) const {
        auto j = co_await raw_.create(encode(object));
        if (!j) co_return std::unexpected(j.error());
        co_return typed(*j);
    }
    boost::asio::awaitable<std::expected<T, Error>> apply(std::string name, T object, std::string field_manager) const {
        auto j = co_await raw_.apply(std::move(name), encode(object), std::move(field_manager));
        if (!j) co_return std::unexpected(j.error());
        co_return typed(*j);
    }
    // `document` holds apiVersion, kind and status (metadata optional).
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> apply_status(std::string name, nlohmann::json document,
                                                                              std::string field_manager) const {
        co_return co_await raw_.apply_status(std::move(name), std::move(document), std::move(field_manager));
    }
    boost::asio::awaitable<std::expected<T, Error>> patch_json(std::string name, nlohmann::json patch) const {
        auto j = co_await raw_.patch_json(std::move(name), std::move(patch));
        if (!j) co_return std::unexpected(j.error());
        co_return typed(*j);
    }
    boost::asio::awaitable<std::expected<T, Error>> patch_merge(std::string name, nlohmann::json patch) const {
        auto j = co_await raw_.patch_merge(std::move(name), std::move(patch));
        if (!j) co_return std::unexpected(j.error());
        co_return typed(*j);
    }
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> remove(std::string name) const {
        co_return co_await raw_.remove(std::move(name));
    }
    boost::asio::awaitable<std::expected<ObjectList<T>, Error>> list(ListParams params) const {
        auto doc = co_await raw_.list_doc(std::move(params));
        if (!doc) co_return std::unexpected(doc.error());
        auto l = decode_list<T>(doc->root());
        if (!l) co_return std::unexpected(Error::decode_failure("cannot decode " + T::resource().kind + "List: " + l.error()));
        co_return std::move(*l);
    }
    boost::asio::awaitable<std::expected<WatchStream<T>, Error>> watch(WatchParams params) const;

private:
    explicit Api(DynamicApi raw) : raw_(std::move(raw)) {}
    template <typename J>
    static std::expected<T, Error> typed(const J& j) {
        auto t = decode<T>(j);
        if (!t) return std::unexpected(Error::decode_failure("cannot decode " + T::resource().kind + ": " + t.error()));
        return std::move(*t);
    }
    DynamicApi raw_;
};

// The byte stream of one watch, cut into JSON values. Used through WatchStream.
class RawWatch {
public:
    struct Impl;
    explicit RawWatch(std::unique_ptr<Impl> impl);
    ~RawWatch();
    // The next complete JSON value of the stream; std::nullopt at its end.
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, Error>> next_value();
    // The same, parsed into a document.
    boost::asio::awaitable<std::expected<std::optional<JsonDoc>, Error>> next_doc();
    // Closes the connection at once; a pending next_value() fails. For a prompt shutdown.
    void close();

private:
    // The length of the next value, which starts at the scanner's start; std::nullopt at the end.
    boost::asio::awaitable<std::expected<std::optional<std::size_t>, Error>> next_length();
    std::unique_ptr<Impl> impl_;
};

template <typename T>
boost::asio::awaitable<std::expected<std::optional<WatchEvent<T>>, Error>> WatchStream<T>::next() {
    std::expected<WatchEvent<T>, std::string> ev;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        auto value = co_await raw_->next_value();
        if (!value) co_return std::unexpected(value.error());
        if (!*value) co_return std::optional<WatchEvent<T>>();
        ev = decode_watch_event<T>(**value);
    } else {
        // Records are read from the event's document, with no tree built on the way.
        auto doc = co_await raw_->next_doc();
        if (!doc) co_return std::unexpected(doc.error());
        if (!*doc) co_return std::optional<WatchEvent<T>>();
        ev = decode_watch_event<T>((*doc)->root());
    }
    if (!ev) co_return std::unexpected(Error::decode_failure("cannot decode watch event: " + ev.error()));
    if (ev->type == WatchEventType::error && ev->status && ev->status->code == 410) {
        auto e = Error::from_status(*ev->status);
        co_return std::unexpected(e);
    }
    co_return std::optional<WatchEvent<T>>(std::move(*ev));
}

template <typename T>
    requires HasResource<T>
boost::asio::awaitable<std::expected<WatchStream<T>, Error>> Api<T>::watch(WatchParams params) const {
    auto w = co_await raw_.watch(std::move(params));
    if (!w) co_return std::unexpected(w.error());
    co_return WatchStream<T>(w->raw());
}

}  // namespace kube
