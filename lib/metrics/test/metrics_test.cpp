/*
 * Exercises the metrics registry through its public interface: families and single metrics are
 * registered, updated through the handles they return, and checked either by reading a handle back
 * or by comparing the rendered exposition text. Each test builds its own registry, so names can
 * repeat between tests without conflicting. Expected failures are checked by error kind, and the
 * last test runs updates and rendering on several threads at once.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

TEST(Metrics, RendersCountersGaugesAndHistogramsInExpositionFormat) {
    metrics::Registry registry;
    auto requests = registry.counter_family("http_requests_total", "Requests served.", {"route", "status"}).value();
    // "/b" is touched before "/a" but rendered after it, so the series of a family come out
    // ordered by label values. The families themselves keep registration order: websockets_open
    // stands before request_seconds.
    requests.with({"/b", "200"}).value().inc(2);
    requests.with({"/a", "404"}).value().inc();
    auto open = registry.gauge("websockets_open", "Open streams.").value();
    open.inc(3);
    open.dec();
    // Buckets are cumulative: 0.05 and 0.1 count under le="0.1" and again under le="1", while 7
    // reaches only +Inf, giving 2, 2, 3. The sum is 0.05 + 0.1 + 7 = 7.15.
    auto duration = registry.histogram("request_seconds", "Time taken.", {0.1, 1}).value();
    duration.observe(0.05);
    duration.observe(0.1);  // an observation on a bound falls into that bound's bucket
    duration.observe(7);

    EXPECT_EQ(registry.render(),
              "# HELP http_requests_total Requests served.\n"
              "# TYPE http_requests_total counter\n"
              "http_requests_total{route=\"/a\",status=\"404\"} 1\n"
              "http_requests_total{route=\"/b\",status=\"200\"} 2\n"
              "# HELP websockets_open Open streams.\n"
              "# TYPE websockets_open gauge\n"
              "websockets_open 2\n"
              "# HELP request_seconds Time taken.\n"
              "# TYPE request_seconds histogram\n"
              "request_seconds_bucket{le=\"0.1\"} 2\n"
              "request_seconds_bucket{le=\"1\"} 2\n"
              "request_seconds_bucket{le=\"+Inf\"} 3\n"
              "request_seconds_sum 7.15\n"
              "request_seconds_count 3\n");
}

TEST(Metrics, EscapesLabelValuesAndHelpText) {
    metrics::Registry registry;
    auto family = registry.counter_family("odd_total", "Back\\slash and\nnewline \"kept\".", {"v"}).value();
    family.with({"a\"b\\c\nd"}).value().inc();
    const auto text = registry.render();
    // Help text escapes the backslash and the newline but leaves double quotes alone; label
    // values, which stand inside quotes, escape all three.
    EXPECT_NE(text.find("# HELP odd_total Back\\\\slash and\\nnewline \"kept\".\n"), std::string::npos) << text;
    EXPECT_NE(text.find("odd_total{v=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos) << text;
}

TEST(Metrics, LabelledHistogramPutsLeLast) {
    metrics::Registry registry;
    auto family = registry.histogram_family("d_seconds", "D.", {"route"}, {0.5}).value();
    // 1 lies above the only bound, so the 0.5 bucket must still be rendered, with a count of 0.
    family.with({"/x"}).value().observe(1);
    EXPECT_EQ(registry.render(),
              "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
              "d_seconds_bucket{route=\"/x\",le=\"0.5\"} 0\n"
              "d_seconds_bucket{route=\"/x\",le=\"+Inf\"} 1\n"
              "d_seconds_sum{route=\"/x\"} 1\n"
              "d_seconds_count{route=\"/x\"} 1\n");
}

TEST(Metrics, FormatsSpecialValues) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{0, "0"},
                          {42, "42"},
                          {0.25, "0.25"},
                          {-1.5, "-1.5"},
                          {1e21, "1e+21"},
                          {std::numeric_limits<double>::infinity(), "+Inf"},
                          {-std::numeric_limits<double>::infinity(), "-Inf"},
                          {std::nan(""), "NaN"}};
    // Comparing text rather than numbers lets the NaN row pass, since NaN never equals itself.
    for (const auto& c : cases) EXPECT_EQ(metrics::format_value(c.value), c.text) << c.text;
}

TEST(Metrics, RejectsBadNamesConflictsAndWrongLabelCounts) {
    metrics::Registry registry;
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        metrics::ErrorKind kind;
    };
    // Each row breaks one rule: the first three have a bad metric name and no labels, the others a
    // valid name with a reserved, ill-formed or repeated label.
    const Case cases[] = {
        {"", {}, metrics::ErrorKind::invalid_name},
        {"1abc", {}, metrics::ErrorKind::invalid_name},
        {"with-dash", {}, metrics::ErrorKind::invalid_name},
        {"ok", {"__reserved"}, metrics::ErrorKind::invalid_name},
        {"ok", {"a:b"}, metrics::ErrorKind::invalid_name},
        {"ok", {"x", "x"}, metrics::ErrorKind::invalid_name},
    };
    for (const auto& c : cases) {
        auto result = registry.counter_family(c.name, "h", c.labels);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_FALSE(result.error().text().empty());
    }
    // A histogram's bucket lines carry their own le label, so a user label of that name would
    // appear twice.
    auto le = registry.histogram_family("h_seconds", "h", {"le"});
    ASSERT_FALSE(le);
    EXPECT_EQ(le.error().kind, metrics::ErrorKind::invalid_name);

    // Bounds must be strictly increasing and finite: the rows are an equal pair, a descending
    // pair, infinity and NaN. The +Inf bucket is rendered without being asked for.
    for (const auto& bounds : std::vector<std::vector<double>>{
             {1, 1}, {2, 1}, {std::numeric_limits<double>::infinity()}, {std::nan("")}}) {
        auto bad = registry.histogram("b_seconds", "b", bounds);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, metrics::ErrorKind::invalid_buckets);
    }

    auto family = registry.counter_family("jobs_total", "Jobs.", {"result"}).value();
    // The same shape again is the same family, so two users can share one registry.
    auto again = registry.counter_family("jobs_total", "Jobs.", {"result"}).value();
    again.with({"ok"}).value().inc();
    EXPECT_EQ(family.with({"ok"}).value().value(), 1);

    // A name is bound to its metric type and its label names; changing either is a conflict.
    EXPECT_EQ(registry.gauge("jobs_total", "Jobs.").error().kind, metrics::ErrorKind::conflict);
    EXPECT_EQ(registry.counter_family("jobs_total", "Jobs.", {"other"}).error().kind, metrics::ErrorKind::conflict);
    // A histogram also occupies the names it renders with suffixes, so lat blocks a counter called
    // lat_count.
    registry.histogram("lat", "L.").value();
    EXPECT_EQ(registry.counter("lat_count", "C.").error().kind, metrics::ErrorKind::conflict);

    auto wrong = family.with({"ok", "extra"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, metrics::ErrorKind::label_count);
    EXPECT_NE(wrong.error().text().find("jobs_total"), std::string::npos);
}

TEST(Metrics, CountersNeverGoDownAndDetachedHandlesAreHarmless) {
    metrics::Registry registry;
    auto counter = registry.counter("c_total", "C.").value();
    // Negative and NaN increments are dropped without an error, leaving the value at 0.
    counter.inc(-5);
    counter.inc(std::nan(""));
    EXPECT_EQ(counter.value(), 0);
    // A default-constructed handle belongs to no registry: updates do nothing and reads give 0.
    metrics::Counter detached;
    detached.inc();
    EXPECT_EQ(detached.value(), 0);
    metrics::Histogram none;
    none.observe(1);
    EXPECT_EQ(none.count(), 0u);
}

TEST(Metrics, ConcurrentUpdatesAndScrapesLoseNothing) {
    metrics::Registry registry;
    auto family = registry.counter_family("n_total", "N.", {"t"}).value();
    auto hist = registry.histogram("h_seconds", "H.", {0.5}).value();
    constexpr int threads = 8, per_thread = 20000;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The references stay valid
        // because workers is declared after the objects they name, so its threads are joined
        // before those are destroyed.
        workers.emplace_back([&, t] {
            // Eight threads share two series, four on each, so both the first lookup of a label
            // value and the increments are contended.
            auto mine = family.with({t % 2 ? "odd" : "even"}).value();
            for (int i = 0; i < per_thread; ++i) {
                mine.inc();
                hist.observe(i % 2 ? 1.0 : 0.25);
            }
        });
    }
    // Renders while the writers run. A failed ASSERT here leaves only this lambda, not the whole
    // test.
    workers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const auto text = registry.render();
            ASSERT_NE(text.find("# TYPE h_seconds histogram"), std::string::npos);
        }
    });
    // Destroying a jthread joins it, so the totals below are read only after every update is done.
    workers.clear();
    EXPECT_EQ(family.with({"odd"}).value().value() + family.with({"even"}).value().value(), threads * per_thread);
    EXPECT_EQ(hist.count(), static_cast<std::uint64_t>(threads * per_thread));
    // Half of the 160000 observations are 1.0 and half 0.25: 80000 * 1.25 = 100000. Both values
    // are exact in binary, so the order in which threads add them cannot change the sum.
    EXPECT_DOUBLE_EQ(hist.sum(), threads * per_thread / 2 * 1.25);
    EXPECT_NE(registry.render().find("h_seconds_bucket{le=\"0.5\"} 80000\n"), std::string::npos);
}

}  // namespace
