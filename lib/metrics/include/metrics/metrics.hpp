#pragma once
// A small thread-safe metrics registry rendered in the Prometheus text exposition format.
//
//   metrics::Registry registry;
//   auto requests = registry.counter_family("http_requests_total", "Requests served.",
//                                           {"route", "status"}).value();
//   metrics::Counter ok = requests.with({"/bots/{id}/logs", "200"}).value();
//   ok.inc();                       // an atomic add, no lock
//   std::string text = registry.render();
//
// Flow: families are registered once at start-up; a labelled child is looked up (under the
// family's lock) by `with` and the caller keeps the handle, so the hot path is one atomic
// operation. Handles are cheap to copy and stay valid as long as the registry lives.
//
// Guarantees: registering a family again with the same name, kind, help and label names returns
// the same family (two servers may share one registry); any other reuse of a name is an error.
// Names follow Prometheus' rules (metric `[a-zA-Z_:][a-zA-Z0-9_:]*`, label `[a-zA-Z_][a-zA-Z0-9_]*`,
// not starting with "__", and "le" is reserved for histograms). Rendering lists families in
// registration order and children sorted by label values; a family without children renders
// its HELP and TYPE lines only, except an unlabelled family, which always shows its one sample.
//
// Caveat: children are never removed, so label values must come from a bounded set (route
// patterns, status codes), never from user input such as ids.

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class ErrorKind {
    invalid_name,        // a metric or label name breaks the naming rules
    conflict,            // the name is taken by a family of another shape
    label_count,         // `with` got a different number of values than the family has labels
    invalid_buckets,     // histogram bounds not finite and strictly increasing
};

struct Error {
    ErrorKind kind;
    std::string message;
    std::string text() const { return message; }
};

namespace detail {
struct CounterCell;
struct GaugeCell;
struct HistogramCell;
template <typename Cell>
struct Family;
struct RegistryState;
}  // namespace detail

// A monotonically increasing value. A default-constructed handle is detached: its updates go
// nowhere and it reads 0.
class Counter {
public:
    using CellType = detail::CounterCell;
    Counter() = default;
    // Negative or NaN amounts are ignored: a counter never goes down.
    void inc(double amount = 1.0) const;
    double value() const;

    // Used by the registry; a handle is got from a family.
    explicit Counter(detail::CounterCell* cell) : cell_(cell) {}

private:
    detail::CounterCell* cell_ = nullptr;
};

// A value that goes up and down.
class Gauge {
public:
    using CellType = detail::GaugeCell;
    Gauge() = default;
    void set(double value) const;
    void inc(double amount = 1.0) const;
    void dec(double amount = 1.0) const;
    double value() const;

    // Used by the registry; a handle is got from a family.
    explicit Gauge(detail::GaugeCell* cell) : cell_(cell) {}

private:
    detail::GaugeCell* cell_ = nullptr;
};

// Observations counted into buckets with upper bounds (the +Inf bucket is implicit).
class Histogram {
public:
    using CellType = detail::HistogramCell;
    Histogram() = default;
    // NaN observations are ignored.
    void observe(double value) const;
    std::uint64_t count() const;
    double sum() const;

    // Used by the registry; a handle is got from a family.
    explicit Histogram(detail::HistogramCell* cell) : cell_(cell) {}

private:
    detail::HistogramCell* cell_ = nullptr;
};

// A family: one metric name, its help text and its label names; children per label values.
template <typename Handle>
class FamilyHandle {
public:
    // The child for these label values (in the order of the family's label names), created on
    // first use. Any value is allowed; it is escaped when rendered.
    std::expected<Handle, Error> with(std::initializer_list<std::string_view> values) const;
    std::expected<Handle, Error> with(std::span<const std::string> values) const;

private:
    friend class Registry;
    using Cell = typename Handle::CellType;
    explicit FamilyHandle(detail::Family<Cell>* family) : family_(family) {}
    detail::Family<Cell>* family_;
};

using CounterFamily = FamilyHandle<Counter>;
using GaugeFamily = FamilyHandle<Gauge>;
using HistogramFamily = FamilyHandle<Histogram>;

// Prometheus' default buckets, in seconds: 5 ms to 10 s.
std::vector<double> default_buckets();

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::expected<CounterFamily, Error> counter_family(std::string_view name, std::string_view help,
                                                               std::vector<std::string> label_names);
    std::expected<GaugeFamily, Error> gauge_family(std::string_view name, std::string_view help,
                                                           std::vector<std::string> label_names);
    std::expected<HistogramFamily, Error> histogram_family(std::string_view name,
                                                                   std::string_view help,
                                                                   std::vector<std::string> label_names,
                                                                   std::vector<double> buckets = default_buckets());

    // Unlabelled shorthands: the family's one child.
    std::expected<Counter, Error> counter(std::string_view name, std::string_view help);
    std::expected<Gauge, Error> gauge(std::string_view name, std::string_view help);
    std::expected<Histogram, Error> histogram(std::string_view name, std::string_view help,
                                              std::vector<double> buckets = default_buckets());

    // Every family in the text exposition format (version 0.0.4), ending with a newline.
    std::string render() const;

private:
    std::unique_ptr<detail::RegistryState> state_;
};

// The Content-Type to serve `render()` with.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

// Escaping of the exposition format, exposed for tests and for other writers of the format.
std::string escape_label_value(std::string_view value);  // \\, \" and \n
std::string escape_help(std::string_view help);          // \\ and \n
std::string format_value(double value);                  // shortest form, +Inf, -Inf, NaN

}  // namespace metrics
