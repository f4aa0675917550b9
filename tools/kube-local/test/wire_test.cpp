/*
 * Runs a local Kubernetes-style API server and checks what clients meet on the connection: status
 * lines, headers, JSON bodies and chunked watch streams. Every test gets a fresh server from
 * start() and talks to its port, with http_call for a single request, http_exchange for
 * hand-written HTTP text and WatchStream for a stream read event by event. Objects, versions,
 * faults and the request log live in that server, so the order of calls inside a test matters: a
 * version is read before the writes a watch should report, and a fault is posted before the
 * request it should hit. The paths under /_local steer and inspect the server itself, the others
 * are the Kubernetes API.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "http_probe.hpp"
#include "kube_local/testing.hpp"

namespace kube_local::test {
namespace {

using nlohmann::json;
using testing::LocalServer;

// Gives the test sole ownership of a running server. A failed start is recorded with EXPECT_TRUE,
// since the ASSERT macros need a function returning void, and nullptr comes back; callers
// therefore check the pointer with ASSERT_TRUE before they use the port.
std::unique_ptr<LocalServer> start(testing::LocalServerOptions options = {}) {
    auto server = LocalServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// The collection's path, without a trailing slash: tests append "/name" for one object or "?..."
// for a list or watch query.
const std::string cms = "/api/v1/namespaces/default/configmaps";

// Returns the object as compact JSON text with its keys sorted, so the same arguments give the
// same bytes and a test can compare the text with what the server logged.
std::string configmap(const std::string& name, const std::string& value) {
    return json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"k", value}}}}.dump();
}

TEST(Wire, WatchStreamsEventsBookmarksAndEndsAtItsTimeout) {
    auto server = start();
    ASSERT_TRUE(server);
    int port = server->port();
    ASSERT_EQ(http_call(port, "POST", cms, configmap("before", "0")).status, 201);
    auto list = http_call(port, "GET", cms).json();
    // Taken after "before" was created, so a watch from this version has only later writes to
    // report.
    std::string rv = list["metadata"]["resourceVersion"];

    // The timeout is what ends the reading loop below: after three seconds the server finishes the
    // stream and next() comes back empty. Bookmarks are sent on request, hence
    // allowWatchBookmarks.
    WatchStream watch(port, cms + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=3&resourceVersion=" + rv);
    ASSERT_EQ(watch.status(), 200);
    ASSERT_EQ(http_call(port, "POST", cms, configmap("live", "1")).status, 201);
    ASSERT_EQ(http_call(port, "PATCH", cms + "/live", R"({"data":{"k":"2"}})", "application/merge-patch+json").status, 200);
    ASSERT_EQ(http_call(port, "DELETE", cms + "/live").status, 200);

    std::vector<std::string> types;
    std::string last_rv;
    bool bookmark = false;
    while (auto event = watch.next()) {
        ASSERT_TRUE(event->is_object()) << "every line is one JSON event";
        std::string type = (*event)["type"];
        std::string event_rv = (*event)["object"]["metadata"]["resourceVersion"];
        // A bookmark reports a version and not a change, so it is left out of types and skips the
        // name check; where it falls among the events does not matter.
        if (type == "BOOKMARK") {
            bookmark = true;
            EXPECT_EQ((*event)["object"]["kind"], "ConfigMap");
            // Compared as numbers, because as text "10" would sort before "9". A bookmark that
            // comes before the first event is measured against rv, where the watch began.
            EXPECT_GE(std::stoull(event_rv), std::stoull(last_rv.empty() ? rv : last_rv));
            continue;
        }
        types.push_back(type);
        EXPECT_EQ((*event)["object"]["metadata"]["name"], "live") << "no synthetic ADDED for objects before rv";
        last_rv = event_rv;
    }
    // Comparing the whole list also catches a repeated, missing or reordered event.
    EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
    EXPECT_TRUE(bookmark);
    EXPECT_TRUE(watch.ended_cleanly()) << "the timeout ends the stream with its last chunk";

    // Without a resourceVersion the watch starts with the current objects.
    WatchStream fresh(port, cms + "?watch=true&timeoutSeconds=1");
    // "live" has been deleted by now, so "before" is the one object left to be announced.
    auto first = fresh.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "ADDED");
    EXPECT_EQ((*first)["object"]["metadata"]["name"], "before");
}

// A stored write's answer, the line its watchers hear and the line a watch resumed later from
// the history writes are made apart (the history keeps no text): all three carry one object, and
// a read answers it as well.
TEST(Wire, AnswersWatchersAndResumedWatchesSeeTheSameObjects) {
    auto server = start();
    ASSERT_TRUE(server);
    int port = server->port();
    // Read while the collection is still empty. All three watches start from this version, so they
    // cover the same four writes.
    std::string rv = http_call(port, "GET", cms).json()["metadata"]["resourceVersion"];
    WatchStream live(port, cms + "?watch=true&timeoutSeconds=2&resourceVersion=" + rv);
    ASSERT_EQ(live.status(), 200);
    // Seen through a label selector, the first write is an ADDED and the removal of the label a
    // DELETED: lines of the watcher's own, beside the event's.
    WatchStream labelled(port, cms + "?watch=true&timeoutSeconds=2&labelSelector=app%3Dweb&resourceVersion=" + rv);
    ASSERT_EQ(labelled.status(), 200);

    // The requests are sent while this list is built. Elements of a braced list are evaluated from
    // left to right, so the order is create, apply, remove the labels, delete; the statuses are
    // checked only afterwards, in the loop.
    const std::vector<std::pair<int, ProbeResponse>> writes = {
        {201, http_call(port, "POST", cms,
                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"same","labels":{"app":"web"}},"data":{"k":"0"}})")},
        {200, http_call(port, "PATCH", cms + "/same?fieldManager=tester&force=true",
                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"same"},"data":{"k":"1"}})",
                        "application/apply-patch+yaml")},
        {200, http_call(port, "PATCH", cms + "/same", R"({"metadata":{"labels":null}})", "application/merge-patch+json")},
        {200, http_call(port, "DELETE", cms + "/same")}};
    std::vector<json> answers;
    for (const auto& [status, answer] : writes) {
        ASSERT_EQ(answer.status, status) << answer.body;
        answers.push_back(answer.json());
        ASSERT_TRUE(answers.back().is_object()) << answer.body;
    }
    // Opened after the DELETE has been answered, so its four events can come only from the
    // history, while the live watch was already open when they happened.
    WatchStream resumed(port, cms + "?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
    ASSERT_EQ(resumed.status(), 200);
    for (WatchStream* watch : {&live, &resumed}) {
        std::vector<json> objects;
        std::vector<std::string> types;
        while (auto event = watch->next()) {
            types.push_back((*event)["type"]);
            objects.push_back((*event)["object"]);
        }
        // The four writes in order: POST gives ADDED, the apply and the merge patch give MODIFIED,
        // and DELETE gives DELETED.
        EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "MODIFIED", "DELETED"}));
        // Holds for the last write too: the DELETE request answers with the deleted object, and
        // the DELETED event has to carry that same object.
        EXPECT_EQ(objects, answers);
    }
    std::vector<std::string> seen;
    std::vector<json> labelled_objects;
    while (auto event = labelled.next()) {
        seen.push_back((*event)["type"]);
        labelled_objects.push_back((*event)["object"]);
    }
    // The apply leaves out the labels, yet app=web stays, because the apply did not own it, so the
    // second write is still a MODIFIED here. The third write takes the object out of the
    // selection, and the real deletion after it is not reported to this watcher.
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
    // The DELETED event carries the object as the third write left it, already without its label,
    // so it equals answers[2] and not answers[1].
    EXPECT_EQ(labelled_objects, (std::vector<json>{answers[0], answers[1], answers[2]}));

    // A read writes out the stored object; the answer of the write that stored it is the same.
    auto created = http_call(port, "POST", cms, configmap("kept", "v"));
    ASSERT_EQ(created.status, 201);
    auto read = http_call(port, "GET", cms + "/kept");
    ASSERT_EQ(read.status, 200);
    // Compares the bytes and not the parsed JSON, so a difference in key order or spacing fails as
    // well.
    EXPECT_EQ(read.body, created.body);
}

// Answers and watch chunks larger than a socket's send buffer: the part the socket took at once
// and the rest written once there is room make the whole text, in order.
TEST(Wire, AnswersAndWatchChunksLargerThanTheSendBufferArriveWhole) {
    auto server = start();
    ASSERT_TRUE(server);
    int port = server->port();
    std::string rv = http_call(port, "GET", cms).json()["metadata"]["resourceVersion"];
    // Nothing is read from this stream until all the objects are created and listed, so its chunks
    // pile up to several times what one object takes.
    WatchStream watch(port, cms + "?watch=true&timeoutSeconds=2&resourceVersion=" + rv);
    ASSERT_EQ(watch.status(), 200);
    // Six values of 900 KiB make a list answer of more than 5 MiB.
    constexpr int count = 6;
    for (int i = 0; i < count; ++i) {
        // Under the 1 MiB a ConfigMap may hold; each value differs along its whole length.
        std::string value(900 * 1024, static_cast<char>('a' + i));
        // Puts a digit at every 997th place: '0' at 0, '7' at 997, '4' at 1994, '1' at 2991. Text
        // that is lost, repeated or shifted then shows up in the comparison, which a run of one
        // letter would hide as long as the length was right.
        for (std::size_t at = 0; at < value.size(); at += 997) value[at] = static_cast<char>('0' + at % 10);
        auto created = http_call(port, "POST", cms, configmap("big-" + std::to_string(i), value));
        ASSERT_EQ(created.status, 201);
        EXPECT_EQ(created.json()["data"]["k"], value);
    }
    auto list = http_call(port, "GET", cms).json();
    ASSERT_TRUE(list.is_object()) << "the list of " << count << " large objects reads as one JSON document";
    ASSERT_EQ(list["items"].size(), static_cast<std::size_t>(count));
    int seen = 0;
    while (auto event = watch.next()) {
        const std::string value = (*event)["object"]["data"]["k"];
        ASSERT_EQ(value.size(), 900u * 1024);
        // Pairs the events, which come in order of creation, with the list's items by position.
        // Names from big-0 to big-5 sort the same way; with more than ten objects a list sorted by
        // name would put big-10 before big-2.
        EXPECT_EQ(value, list["items"][static_cast<std::size_t>(seen)]["data"]["k"]);
        ++seen;
    }
    EXPECT_EQ(seen, count);
    EXPECT_TRUE(watch.ended_cleanly());
}

TEST(Wire, WatchFromATooOldVersionGetsAnExpiredError) {
    // With a history of 2, the five creates below push version 1 out of what a watch can resume
    // from.
    auto server = start({.extra_args = {"--history", "2"}});
    ASSERT_TRUE(server);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(http_call(server->port(), "POST", cms, configmap("c" + std::to_string(i), "x")).status, 201);
    WatchStream watch(server->port(), cms + "?watch=true&resourceVersion=1");
    // The expiry is not an HTTP error: the watch is accepted with 200, and the 410 arrives inside
    // its first event.
    ASSERT_EQ(watch.status(), 200);
    auto event = watch.next();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["type"], "ERROR");
    EXPECT_EQ((*event)["object"]["kind"], "Status");
    EXPECT_EQ((*event)["object"]["code"], 410);
    EXPECT_EQ((*event)["object"]["reason"], "Expired");
    // Only the start of the message is compared; what follows the parenthesis is left open.
    EXPECT_TRUE((*event)["object"]["message"].get<std::string>().starts_with("too old resource version: 1 ("));
    // The request set no timeout, so the end of the stream here comes from the server, which
    // closes it properly after the one error event.
    EXPECT_FALSE(watch.next());
    EXPECT_TRUE(watch.ended_cleanly());
}

TEST(Wire, FaultsFailDelayCutAndExpire) {
    auto server = start();
    ASSERT_TRUE(server);
    int port = server->port();
    // Posts one fault description and hands back the answer, so the same helper serves the faults
    // that must be accepted with 200 and the malformed ones that must get 400.
    auto fault = [&](const json& f) { return http_call(port, "POST", "/_local/faults", f.dump()); };

    // Each * stands for one name in the path, here the namespace and the object. With a count of
    // 2, the first two matching PATCH requests get the 503 and the third goes through.
    ASSERT_EQ(fault({{"method", "PATCH"}, {"path", "/api/v1/namespaces/*/configmaps/*"}, {"count", 2}, {"status", 503},
                     {"reason", "ServiceUnavailable"}, {"message", "try later"}}).status, 200);
    ASSERT_EQ(http_call(port, "POST", cms, configmap("c", "1")).status, 201) << "other methods pass";
    for (int i = 0; i < 2; ++i) {
        auto r = http_call(port, "PATCH", cms + "/c", R"({"data":{"k":"2"}})", "application/merge-patch+json");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json()["reason"], "ServiceUnavailable");
        EXPECT_EQ(r.json()["message"], "try later");
        EXPECT_EQ(r.json()["code"], 503);
    }
    EXPECT_EQ(http_call(port, "PATCH", cms + "/c", R"({"data":{"k":"2"}})", "application/merge-patch+json").status, 200)
        << "the fault is used up";

    ASSERT_EQ(fault({{"action", "delay"}, {"method", "GET"}, {"path", cms + "/c"}, {"delayMs", 300}}).status, 200);
    // Started before the request, and on the steady clock, which changes to the system time do not
    // move. Only a lower bound is checked, so a slow machine cannot fail the test.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_call(port, "GET", cms + "/c").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    // Gives a watch the same ERROR event with code 410 that an outlived version gets, without
    // having to fill the history first. No method and no count are given; the watch opened after
    // this block works normally, so the fault served once.
    ASSERT_EQ(fault({{"action", "gone"}, {"path", cms}}).status, 200);
    {
        // The block destroys this stream before the open watches are counted below, where exactly
        // one is expected.
        WatchStream gone(port, cms + "?watch=true&resourceVersion=1");
        auto event = gone.next();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["type"], "ERROR");
        EXPECT_EQ((*event)["object"]["code"], 410);
    }

    // Has no timeout, so nothing but the cut is meant to end it.
    WatchStream cut(port, cms + "?watch=true");
    // Reading an event first makes sure the server is already serving this watch when it is asked
    // how many are open.
    ASSERT_TRUE(cut.next()) << "the current object";
    EXPECT_EQ(http_call(port, "GET", "/_local/watches").json()["open"], 1);
    EXPECT_EQ(http_call(port, "POST", "/_local/watches/cut", "{}").json()["cut"], 1);
    EXPECT_FALSE(cut.next());
    // closed() and ended_cleanly() differ here: the connection is gone, but the final chunk that
    // marks a complete stream never came. The watch that ran into its timeout in the first test
    // ended cleanly instead.
    EXPECT_TRUE(cut.closed());
    EXPECT_FALSE(cut.ended_cleanly()) << "a cut stream ends without its last chunk";

    // One malformed fault; the name serves only to tell the cases apart in failure messages.
    struct Bad {
        const char* name;
        json fault;
    };
    const Bad bad[] = {
        {"unknown action", {{"action", "explode"}}},
        {"status out of range", {{"status", 200}}},
        {"delay without time", {{"action", "delay"}}},
        {"wrong type", {{"count", "two"}}},
    };
    for (const auto& b : bad) {
        auto r = fault(b.fault);
        EXPECT_EQ(r.status, 400) << b.name;
        EXPECT_EQ(r.json()["reason"], "BadRequest") << b.name;
    }
    EXPECT_EQ(http_call(port, "POST", "/_local/faults", "not json").status, 400);
    // An empty list shows two things: the refused faults were not stored, and the earlier ones
    // were dropped once used, including the two posted without a count.
    EXPECT_EQ(http_call(port, "GET", "/_local/faults").json()["items"].size(), 0u);
}

TEST(Wire, RequestLogRecordsWhatClientsSent) {
    auto server = start();
    ASSERT_TRUE(server);
    int port = server->port();
    std::string body = configmap("logged", "v");
    // An apply to a name that does not exist creates the object, hence 201 and not 200.
    ASSERT_EQ(http_call(port, "PATCH", cms + "/logged?fieldManager=op&force=true", body, "application/apply-patch+yaml").status, 201);
    ASSERT_EQ(http_call(port, "GET", cms + "/missing").status, 404);
    const auto answer = http_call(port, "GET", "/_local/requests");
    // Compact, members sorted, as every answer is written.
    EXPECT_EQ(answer.body, answer.json().dump());
    auto log = answer.json()["items"];
    // Reading the log does not add to it: the request for /_local/requests is not among the two
    // entries.
    ASSERT_EQ(log.size(), 2u) << log.dump();
    // Each entry carries when the server read it (microseconds from its start, in the order
    // they came) and the time its answer took, from the request read to the answer written.
    std::int64_t last_read = 0;
    for (auto& entry : log) {
        ASSERT_TRUE(entry.contains("serviceUs") && entry["serviceUs"].is_number_integer()) << entry.dump();
        EXPECT_GE(entry["serviceUs"].get<std::int64_t>(), 0);
        ASSERT_TRUE(entry.contains("atUs") && entry["atUs"].is_number_integer()) << entry.dump();
        // Starting from 0, each entry may not be earlier than the one before it; equal times are
        // allowed, since two requests can fall into the same microsecond.
        EXPECT_GE(entry["atUs"].get<std::int64_t>(), last_read);
        last_read = entry["atUs"].get<std::int64_t>();
        // The two times differ from run to run. With them removed, the entry can be compared as a
        // whole below, which also fails on a member nobody expected.
        entry.erase("serviceUs");
        entry.erase("atUs");
    }
    EXPECT_EQ(log[0], json({{"method", "PATCH"}, {"path", cms + "/logged"}, {"query", "fieldManager=op&force=true"},
                            {"contentType", "application/apply-patch+yaml"}, {"body", body}, {"status", 201}}));
    EXPECT_EQ(log[1]["status"], 404);
    // Only those after the first N; the total counts every request ever logged.
    auto after = http_call(port, "GET", "/_local/requests?after=1").json();
    ASSERT_EQ(after["items"].size(), 1u);
    EXPECT_EQ(after["items"][0]["status"], 404);
    EXPECT_EQ(after["total"], 2);
    // A number past the end gives an empty list and no error, while one that is not a number is
    // refused with 400.
    EXPECT_EQ(http_call(port, "GET", "/_local/requests?after=99").json()["items"].size(), 0u);
    EXPECT_EQ(http_call(port, "GET", "/_local/requests?after=x").status, 400);
    // Clearing drops the entries but not the count. The next request is therefore the third ever
    // logged, and after=2 finds it although the log then holds a single entry.
    ASSERT_EQ(http_call(port, "DELETE", "/_local/requests").status, 200);
    EXPECT_EQ(http_call(port, "GET", "/_local/requests").json()["items"].size(), 0u);
    ASSERT_EQ(http_call(port, "GET", cms + "/missing").status, 404);
    after = http_call(port, "GET", "/_local/requests?after=2").json();
    ASSERT_EQ(after["items"].size(), 1u);
    EXPECT_EQ(after["total"], 3);
}

TEST(Wire, AnswersMalformedRequestsWithAStatus) {
    auto server = start();
    ASSERT_TRUE(server);
    // The JSON breaks off after the colon, so the body cannot be parsed; the refusal is still a
    // JSON answer with a reason.
    auto r = http_call(server->port(), "POST", cms, "{\"apiVersion\":", "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["reason"], "BadRequest");
    EXPECT_EQ(http_call(server->port(), "GET", "/nowhere").json()["reason"], "NotFound");
    // The server keeps serving after bad input.
    EXPECT_EQ(http_call(server->port(), "GET", "/version").status, 200);
}

// Answers say how long they are and, where the version's default is not what happens, whether
// the connection stays open; the server closes it when it said so.
TEST(Wire, AnswerHeadsCarryTheLengthAndTheConnectionsFate) {
    auto server = start();
    ASSERT_TRUE(server);
    const int port = server->port();
    // Three requests for one connection. The second asks to close it, so the third must stay
    // unanswered and two answers come back.
    auto kept = http_exchange(port,
                              "GET /version HTTP/1.1\r\nHost: l\r\n\r\n"
                              "GET /nowhere HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n"
                              "GET /version HTTP/1.1\r\nHost: l\r\n\r\n");
    ASSERT_EQ(kept.size(), 2u) << "nothing is answered after the answer that closes";
    EXPECT_EQ(kept[0].status_line, "HTTP/1.1 200 OK");
    // HTTP/1.1 keeps a connection open by default, so the head says nothing about it; the next
    // answer has to announce that it closes.
    EXPECT_FALSE(kept[0].headers.contains("connection"));
    EXPECT_EQ(kept[0].headers["content-type"], "application/json");
    EXPECT_EQ(kept[0].json()["major"], "1");
    EXPECT_EQ(kept[1].status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(kept[1].headers["connection"], "close");
    EXPECT_EQ(kept[1].json()["reason"], "NotFound");
    for (const auto& r : kept) EXPECT_EQ(r.headers.at("cache-control"), "no-cache, private");

    // The reverse default: HTTP/1.0 closes after an answer, so staying open is what must be
    // announced. That the second request is answered at all shows the connection did stay open.
    auto old = http_exchange(port,
                             "GET /version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                             "GET /version HTTP/1.0\r\n\r\n");
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0].status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(old[0].headers["connection"], "keep-alive");
    EXPECT_FALSE(old[1].headers.contains("connection")) << "HTTP/1.0 closes unless asked otherwise";

    // Sets a 429 for a single request; its answer must also tell the client, in Retry-After, how
    // long to wait.
    ASSERT_EQ(http_call(port, "POST", "/_local/faults",
                        json{{"method", "GET"}, {"path", "/version"}, {"count", 1}, {"status", 429}}.dump())
                  .status,
              200);
    auto busy = http_call(port, "GET", "/version");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.headers["retry-after"], "1");
}

// The front passes on the method, the target, the body (whole, also when it came in chunks)
// and, of a header sent twice, the first value.
TEST(Wire, RequestsAreReadAsSent) {
    auto server = start();
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string body = configmap("sent", "v");
    // Cuts the 82 bytes in the middle of the key "apiVersion", so neither chunk is valid JSON and
    // the server must join them before it parses.
    const std::string first = body.substr(0, 7);
    const std::string rest = body.substr(7);
    // Chunk sizes are written in hexadecimal: the first chunk's 7 bytes give "7", the remaining 75
    // give "4b". A 64-bit size needs at most 16 digits and the terminator, which fits the buffer.
    const auto hex = [](std::size_t n) {
        char text[20];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    const std::string patch = R"({"data":{"k":"w"}})";
    // The PATCH follows directly on the empty chunk that ends the POST body, so a body read too
    // short or too long would spoil the second request. Its Content-Type and User-Agent are both
    // sent twice with different values.
    auto answers = http_exchange(
        port, "POST " + cms + " HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" +
                  hex(first.size()) + "\r\n" + first + "\r\n" + hex(rest.size()) + "\r\n" + rest + "\r\n0\r\n\r\n" +
                  "PATCH " + cms + "/sent HTTP/1.1\r\nHost: l\r\nContent-Type: application/merge-patch+json\r\n"
                  "User-Agent: first/1.0\r\nContent-Type: text/plain\r\nUser-Agent: second/2.0\r\n"
                  "Content-Length: " + std::to_string(patch.size()) + "\r\nConnection: close\r\n\r\n" + patch);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status_line, "HTTP/1.1 201 Created") << answers[0].body;
    EXPECT_EQ(answers[1].status_line, "HTTP/1.1 200 OK") << answers[1].body;
    EXPECT_EQ(answers[1].json()["data"]["k"], "w");
    const json patched = answers[1].json();
    // The PATCH names no fieldManager, so the manager comes from the User-Agent, up to the slash:
    // "first/1.0" is recorded as "first". That shows which of the two headers was used.
    std::set<std::string> managers;
    for (const auto& entry : patched["metadata"]["managedFields"]) managers.insert(entry["manager"].get<std::string>());
    EXPECT_TRUE(managers.contains("first")) << answers[1].body;
    EXPECT_FALSE(managers.contains("second")) << answers[1].body;
    auto log = http_call(port, "GET", "/_local/requests").json()["items"];
    ASSERT_GE(log.size(), 2u);
    // The log holds the joined body, without chunk sizes or line ends between the pieces.
    EXPECT_EQ(log[0]["body"], body);
    EXPECT_EQ(log[1]["method"], "PATCH");
    EXPECT_EQ(log[1]["contentType"], "application/merge-patch+json");
    EXPECT_EQ(log[1]["body"], patch);
}

TEST(Wire, RoutesCanBeSwitchedOff) {
    // Each round has its own server, which is gone before the next one starts. With the routes on,
    // the empty collection answers 200; with them off, the path itself is unknown, which is what
    // the message says.
    for (bool routes : {true, false}) {
        auto server = start({.routes = routes});
        ASSERT_TRUE(server);
        auto r = http_call(server->port(), "GET", "/apis/route.openshift.io/v1/namespaces/default/routes");
        EXPECT_EQ(r.status, routes ? 200 : 404) << r.body;
        if (!routes) {
            EXPECT_EQ(r.json()["message"], "the server could not find the requested resource");
        }
    }
}

TEST(Wire, ServesTheProjectsCustomResources) {
    // The environment variable must be set, or the test fails; a source tree without the CRD
    // directory merely skips it.
    const char* source = std::getenv("IRC_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string crds = std::string(source) + "/deploy/crds";
    if (!std::filesystem::is_directory(crds)) GTEST_SKIP() << crds << " does not exist yet";
    auto server = start({.crds = crds});
    ASSERT_TRUE(server);
    auto first_line = server->log_text().substr(0, server->log_text().find('\n'));
    EXPECT_EQ(first_line, server->address()) << "the address is the first line on stdout";

    auto discovery = http_call(server->port(), "GET", "/apis/irc.hosting.dev/v1alpha1").json();
    std::set<std::string> names;
    // Discovery lists a subresource as an entry of its own, "name/status" beside "name", so both
    // are looked up.
    for (const auto& r : discovery["resources"]) names.insert(r["name"]);
    for (const char* name : {"sojubouncers", "sojubouncers/status", "ergonetworks", "ergonetworks/status"})
        EXPECT_TRUE(names.contains(name)) << name << " in " << discovery.dump();

    const std::string path = "/apis/irc.hosting.dev/v1alpha1/namespaces/default/sojubouncers/demo";
    json bouncer = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "SojuBouncer"},
                    {"metadata", {{"name", "demo"}}}, {"spec", {{"hostname", "irc.example.org"}}}};
    // The CRD's schema holds: listeners are required, and a port below 1024 does not match.
    auto refused = http_call(server->port(), "PATCH", path + "?fieldManager=test", bouncer.dump(), "application/apply-patch+yaml");
    EXPECT_EQ(refused.status, 422) << refused.body;
    // The CRD's rules run too, and stumble on the missing member as a server's do.
    EXPECT_EQ(refused.json()["message"],
              "SojuBouncer.irc.hosting.dev \"demo\" is invalid: [spec.listeners: Required value, spec: Invalid value: "
              "\"object\": no such key: listeners evaluating rule: !self.listeners.exists(l, l.tls) || has(self.tls)]");
    // The braces make an array holding one object, [{"address":":80"}], which is why the refusal
    // names listeners[0].
    bouncer["spec"]["listeners"] = {{{"address", ":80"}}};
    refused = http_call(server->port(), "PATCH", path + "?fieldManager=test", bouncer.dump(), "application/apply-patch+yaml");
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json()["details"]["causes"][0]["field"], "spec.listeners[0].address") << refused.body;
    // No listener has TLS on, so the rule quoted above is met without a spec.tls.
    bouncer["spec"]["listeners"] = {{{"address", ":6697"}, {"tls", false}}};
    auto created = http_call(server->port(), "PATCH", path + "?fieldManager=test", bouncer.dump(), "application/apply-patch+yaml");
    // 201 and not 200: neither refused apply left an object behind.
    ASSERT_EQ(created.status, 201) << created.body;
    // And the CRDs' rules: a TLS listener needs spec.tls, a route a TLS listener, and the name is
    // a DNS-1035 label (a.b is a DNS subdomain, so only the rule refuses it).
    struct Refusal {
        // Serves both as the object's name in the request and as the label in failure messages, so
        // "a.b" is itself the fault in the last case.
        const char* name;
        json spec;
        std::string cause;  // "field: message"
    };
    const json tls_listener = {{{"address", ":6697"}, {"tls", true}}};
    // Each spec breaks one rule and nothing else, since exactly one cause is expected below. The
    // name rule belongs to the whole object and not to a field under spec, so its cause has
    // "<nil>" in place of a path.
    const Refusal refusals[] = {
        {"tls-without-certificate", {{"hostname", "irc.example.org"}, {"listeners", tls_listener}},
         "spec: Invalid value: \"object\": a TLS listener needs spec.tls, which provides the certificate"},
        {"route-without-tls", {{"hostname", "irc.example.org"}, {"listeners", {{{"address", ":6667"}}}}, {"route", {{"host", "irc.example.org"}}}},
         "spec: Invalid value: \"object\": spec.route needs a TLS listener: the route passes TLS through to it"},
        {"a.b", {{"hostname", "irc.example.org"}, {"listeners", {{{"address", ":6667"}}}}},
         "<nil>: Invalid value: \"object\": metadata.name must be a DNS-1035 label of at most 63 characters"},
    };
    for (const auto& r : refusals) {
        json network = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "ErgoNetwork"},
                        {"metadata", {{"name", r.name}}}, {"spec", r.spec}};
        auto answer = http_call(server->port(), "POST", "/apis/irc.hosting.dev/v1alpha1/namespaces/default/ergonetworks",
                                network.dump(), "application/json");
        EXPECT_EQ(answer.status, 422) << r.name << ": " << answer.body;
        const json causes = answer.json()["details"]["causes"];
        ASSERT_EQ(causes.size(), 1u) << r.name << ": " << answer.body;
        EXPECT_EQ(causes[0]["field"].get<std::string>() + ": " + causes[0]["message"].get<std::string>(), r.cause) << r.name;
    }
    // The same TLS listener that was refused above, now with a spec.tls. The issuerRef gives only
    // a name, so the kind in the answer must have been filled in by the server.
    json certified = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "ErgoNetwork"}, {"metadata", {{"name", "certified"}}},
                      {"spec", {{"hostname", "irc.example.org"}, {"listeners", tls_listener},
                                {"tls", {{"issuerRef", {{"name", "letsencrypt"}}}, {"dnsNames", {"irc.example.org"}}}}}}};
    auto accepted = http_call(server->port(), "POST", "/apis/irc.hosting.dev/v1alpha1/namespaces/default/ergonetworks",
                              certified.dump(), "application/json");
    EXPECT_EQ(accepted.status, 201) << accepted.body;
    EXPECT_EQ(accepted.json()["spec"]["tls"]["issuerRef"]["kind"], "Issuer") << "the CRD's default";

    // So does the status schema, for what an operator writes.
    json bad_status = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "SojuBouncer"},
                       {"status", {{"observedGeneration", "1"}, {"conditions", {{{"type", "Ready"}}}}}}};
    refused = http_call(server->port(), "PATCH", path + "/status?fieldManager=op&force=true", bad_status.dump(),
                        "application/apply-patch+yaml");
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json()["message"],
              "SojuBouncer.irc.hosting.dev \"demo\" is invalid: [status.conditions[0].status: Required value, "
              "status.observedGeneration: Invalid value: \"string\": status.observedGeneration in body must be of "
              "type integer: \"string\", <nil>: Invalid value: \"null\": some validation rules were not checked because "
              "the object was invalid; correct the existing errors to complete validation]");
    json status = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "SojuBouncer"},
                   {"status", {{"observedGeneration", 1},
                               {"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "Reconciled"},
                                                {"message", "all resources applied"},
                                                {"lastTransitionTime", "2026-01-02T03:04:05Z"}}}}}}};
    auto written = http_call(server->port(), "PATCH", path + "/status?fieldManager=op&force=true", status.dump(),
                             "application/apply-patch+yaml");
    ASSERT_EQ(written.status, 200) << written.body;
    // The whole status is compared, so a member dropped or added by the server fails here.
    EXPECT_EQ(written.json()["status"], status["status"]) << "the status the operators write survives pruning";
    // Writing the status does not count as a change to the spec, so the generation stays at the 1
    // it got on creation.
    EXPECT_EQ(written.json()["metadata"]["generation"], 1);
}

}  // namespace
}  // namespace kube_local::test
