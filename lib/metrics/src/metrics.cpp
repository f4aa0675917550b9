/*
 * Keeps metric families in a registry and renders them as text. Registration goes through
 * find_or_add, which validates, then returns an existing identical family or adds a new one; with
 * then finds or creates the child cell for a set of label values, and the handles update that cell
 * with relaxed atomics. The registry owns the families and each family owns its cells, all on the
 * heap and never removed, which is why handles can be bare pointers. The registry mutex guards the
 * family list, each family's mutex guards its children, and the two are only ever taken in that
 * order.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

namespace metrics {

namespace detail {

struct CounterCell {
    std::atomic<double> value{0.0};
};

struct GaugeCell {
    std::atomic<double> value{0.0};
};

// The storage behind one histogram child. An observation touches a bucket, the sum and the count
// as three separate atomics, so a concurrent reader may see some of them updated and not others.
struct HistogramCell {
    explicit HistogramCell(const std::vector<double>& upper_bounds)
        : bounds(upper_bounds), buckets(upper_bounds.size() + 1) {}
    // Refers to the owning family's bounds, so those must be set before the first child is created
    // and must not change afterwards: the number of buckets is fixed from them here. Two bounds
    // give three buckets.
    const std::vector<double>& bounds;
    // Per bucket, not cumulative; the last one is +Inf. Summed up when rendered.
    std::deque<std::atomic<std::uint64_t>> buckets;
    // Read by Histogram::count only; rendering derives its count from the buckets.
    std::atomic<std::uint64_t> count{0};
    std::atomic<double> sum{0.0};
};

enum class Kind { counter, gauge, histogram };

// The part of a family that does not depend on the cell type, so the registry can hold all kinds
// in one list. The fields are filled in before the family is published and only read after that,
// so reading them needs no lock.
struct FamilyBase {
    Kind kind;
    std::string name;
    std::string help;
    std::vector<std::string> label_names;
    std::vector<double> bounds;  // histograms only
    virtual ~FamilyBase() = default;
    virtual void render(std::string& out) const = 0;
};

template <typename Cell>
struct Family final : FamilyBase {
    // Guards the map, not the values in the cells. It is mutable because the const render locks it
    // too.
    mutable std::mutex mutex;
    // std::map keeps node addresses stable and orders the children for rendering.
    std::map<std::vector<std::string>, std::unique_ptr<Cell>> children;

    // Finds or creates the cell for these label values. The caller must pass as many values as
    // there are label names, since rendering pairs them by index. The returned pointer stays valid
    // as long as the family.
    Cell* child(std::vector<std::string> values) {
        std::lock_guard lock(mutex);
        // operator[] inserts an empty pointer for a new key, which is how a first use is told from
        // a later one. Two threads asking for the same values get the same cell, because the lock
        // covers both lookup and creation.
        auto& slot = children[std::move(values)];
        if (!slot) {
            if constexpr (std::is_same_v<Cell, HistogramCell>)
                slot = std::make_unique<Cell>(bounds);
            else
                slot = std::make_unique<Cell>();
        }
        return slot.get();
    }

    void render(std::string& out) const override;
};

// Families are held by pointer so that growing the vector does not move them: handles and
// histogram cells point into them.
struct RegistryState {
    std::mutex mutex;
    std::vector<std::unique_ptr<FamilyBase>> families;
};

namespace {

// Relaxed order is enough because each value stands alone: no other data is published through it,
// and the addition itself is still atomic, so no update is lost.
void add(std::atomic<double>& target, double amount) {
    target.fetch_add(amount, std::memory_order_relaxed);
}

// Writes the label set in braces, or nothing at all when there are no labels. The extra pair
// carries a histogram's le and comes last: route with value /a and le 0.5 give
// {route="/a",le="0.5"}.
void render_labels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
    if (names.empty() && extra_name.empty()) return;
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!first) out += ',';
        first = false;
        out += names[i];
        out += "=\"";
        out += escape_label_value(values[i]);
        out += '"';
    }
    if (!extra_name.empty()) {
        if (!first) out += ',';
        out += extra_name;
        out += "=\"";
        // Not escaped, since the only values passed here are formatted numbers and +Inf.
        out += extra_value;
        out += '"';
    }
    out += '}';
}

void render_sample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                   const std::vector<std::string>& values, double value, std::string_view extra_name = {},
                   std::string_view extra_value = {}) {
    out += name;
    render_labels(out, label_names, values, extra_name, extra_value);
    out += ' ';
    out += format_value(value);
    out += '\n';
}

}  // namespace

template <typename Cell>
void Family<Cell>::render(std::string& out) const {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += escape_help(help);
    out += "\n# TYPE ";
    out += name;
    out += kind == Kind::counter ? " counter\n" : kind == Kind::gauge ? " gauge\n" : " histogram\n";
    // Held while the children are rendered, so with on this family waits meanwhile; updates
    // through existing handles do not.
    std::lock_guard lock(mutex);
    for (const auto& [values, cell] : children) {
        if constexpr (std::is_same_v<Cell, HistogramCell>) {
            // Read the buckets first and derive the count from them, so that a scrape racing
            // with observations still shows a consistent +Inf bucket and count.
            std::uint64_t cumulative = 0;
            const std::string bucket_name = name + "_bucket";
            // The stored counts are per bucket, while the format wants running totals. With bounds
            // 0.1 and 0.5 and stored counts 2, 1 and 4, the lines show 2, 3 and 7, and _count
            // repeats the 7.
            for (std::size_t i = 0; i < cell->buckets.size(); ++i) {
                cumulative += cell->buckets[i].load(std::memory_order_relaxed);
                // There is one bucket more than there are bounds, so the last index has no bound
                // and is labelled +Inf.
                const std::string le = i < bounds.size() ? format_value(bounds[i]) : "+Inf";
                render_sample(out, bucket_name, label_names, values, static_cast<double>(cumulative), "le", le);
            }
            // Read separately from the buckets, so during concurrent observations the sum may
            // include slightly different ones than the count does.
            render_sample(out, name + "_sum", label_names, values, cell->sum.load(std::memory_order_relaxed));
            render_sample(out, name + "_count", label_names, values, static_cast<double>(cumulative));
        } else {
            render_sample(out, name, label_names, values, cell->value.load(std::memory_order_relaxed));
        }
    }
}

}  // namespace detail

using detail::Kind;

void Counter::inc(double amount) const {
    // Written as a negated comparison so that NaN is refused as well: every comparison with NaN is
    // false, and amount < 0 would let it through.
    if (!cell_ || !(amount >= 0)) return;
    detail::add(cell_->value, amount);
}
double Counter::value() const { return cell_ ? cell_->value.load(std::memory_order_relaxed) : 0.0; }

void Gauge::set(double value) const {
    if (cell_) cell_->value.store(value, std::memory_order_relaxed);
}
void Gauge::inc(double amount) const {
    // Unlike a counter, a gauge takes negative amounts and NaN; once NaN, it stays so until set is
    // called.
    if (cell_) detail::add(cell_->value, amount);
}
void Gauge::dec(double amount) const {
    if (cell_) detail::add(cell_->value, -amount);
}
double Gauge::value() const { return cell_ ? cell_->value.load(std::memory_order_relaxed) : 0.0; }

void Histogram::observe(double value) const {
    // One NaN would turn the sum into NaN for good, and it has no place among ordered bounds.
    if (!cell_ || std::isnan(value)) return;
    const auto& bounds = cell_->bounds;
    // lower_bound finds the first bound not less than the value, so upper bounds are inclusive.
    // With bounds 0.1 and 0.5, the value 0.1 goes to index 0, 0.3 to index 1, and 2 to index 2,
    // the +Inf bucket.
    const auto index = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    cell_->buckets[index].fetch_add(1, std::memory_order_relaxed);
    detail::add(cell_->sum, value);
    cell_->count.fetch_add(1, std::memory_order_relaxed);
}
std::uint64_t Histogram::count() const { return cell_ ? cell_->count.load(std::memory_order_relaxed) : 0; }
double Histogram::sum() const { return cell_ ? cell_->sum.load(std::memory_order_relaxed) : 0.0; }

template <typename Handle>
std::expected<Handle, Error> FamilyHandle<Handle>::with(std::span<const std::string> values) const {
    // This check upholds what rendering relies on, namely one value for each label name. It needs
    // no lock because label_names does not change after registration.
    if (values.size() != family_->label_names.size())
        return std::unexpected(Error{ErrorKind::label_count,
                                     "metric " + family_->name + " takes " +
                                         std::to_string(family_->label_names.size()) + " label values, got " +
                                         std::to_string(values.size())});
    return Handle(family_->child(std::vector<std::string>(values.begin(), values.end())));
}

template <typename Handle>
std::expected<Handle, Error> FamilyHandle<Handle>::with(std::initializer_list<std::string_view> values) const {
    // The map's keys own their strings, so the views are copied first; the span only has to live
    // until the other overload returns.
    std::vector<std::string> copy(values.begin(), values.end());
    return with(std::span<const std::string>(copy));
}

// The member templates are defined in this source file, so each handle type has to be instantiated
// here for other files to link against it. A new handle type needs its own line.
template class FamilyHandle<Counter>;
template class FamilyHandle<Gauge>;
template class FamilyHandle<Histogram>;

std::vector<double> default_buckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

namespace {

bool valid_metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        // A digit is accepted anywhere but in first place: "a1" passes, "1a" does not.
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Differs from the metric rule in two ways: no colon, and no leading double underscore. A single
// leading underscore is fine.
bool valid_label_name(std::string_view name) {
    if (name.empty() || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

std::string_view kind_name(Kind kind) {
    return kind == Kind::counter ? "counter" : kind == Kind::gauge ? "gauge" : "histogram";
}

// The common path of all registrations. Cell and kind must match, because the cast below trusts
// kind to tell the cell type. The arguments are validated before the lock is taken, and any error
// leaves the registry unchanged. The returned pointer is owned by the registry.
template <typename Cell>
std::expected<detail::Family<Cell>*, Error> find_or_add(detail::RegistryState& state, Kind kind, std::string_view name,
                                                        std::string_view help, std::vector<std::string> label_names,
                                                        std::vector<double> bounds) {
    if (!valid_metric_name(name))
        return std::unexpected(Error{ErrorKind::invalid_name, "invalid metric name \"" + std::string(name) + "\""});
    for (const auto& label : label_names) {
        // le is refused for histograms because rendering adds a label of that name to each bucket
        // line.
        if (!valid_label_name(label) || (kind == Kind::histogram && label == "le"))
            return std::unexpected(Error{ErrorKind::invalid_name, "invalid label name \"" + label +
                                                                      "\" for metric " + std::string(name)});
        // Each label is counted against the whole list, so the first of two equal names already
        // fails.
        if (std::count(label_names.begin(), label_names.end(), label) > 1)
            return std::unexpected(
                Error{ErrorKind::invalid_name, "label " + label + " given twice for metric " + std::string(name)});
    }
    if (kind == Kind::histogram) {
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            // The comparison with the previous bound also rejects duplicates, such as 1, 1. An
            // empty list passes and leaves only the +Inf bucket.
            if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1])))
                return std::unexpected(Error{ErrorKind::invalid_buckets,
                                             "histogram " + std::string(name) +
                                                 " needs finite, strictly increasing bucket bounds"});
        }
    }
    // Held from the search to the insertion, so two threads registering the same name cannot both
    // add it.
    std::lock_guard lock(state.mutex);
    for (const auto& family : state.families) {
        // The exposition format also claims the histogram's derived names.
        const bool clash = family->name == name ||
                           (family->kind == Kind::histogram &&
                            (name == family->name + "_bucket" || name == family->name + "_sum" ||
                             name == family->name + "_count")) ||
                           (kind == Kind::histogram &&
                            (family->name == std::string(name) + "_bucket" ||
                             family->name == std::string(name) + "_sum" ||
                             family->name == std::string(name) + "_count"));
        if (!clash) continue;
        // Everything must match, including the order of the labels and the exact bounds. Since
        // kind is equal, the cast goes back to the type the family was created with.
        if (family->name == name && family->kind == kind && family->help == help &&
            family->label_names == label_names && family->bounds == bounds)
            return static_cast<detail::Family<Cell>*>(family.get());
        return std::unexpected(Error{ErrorKind::conflict, "metric " + std::string(name) + " is already registered as " +
                                                              std::string(kind_name(family->kind)) + " " +
                                                              family->name + " with other help, labels or buckets"});
    }
    auto family = std::make_unique<detail::Family<Cell>>();
    family->kind = kind;
    family->name = std::string(name);
    family->help = std::string(help);
    family->label_names = std::move(label_names);
    // Must come before the child is created below, because a histogram cell sizes its buckets from
    // these bounds.
    family->bounds = std::move(bounds);
    auto* raw = family.get();
    // An unlabelled family always shows its one sample, even before the first update.
    if (raw->label_names.empty()) raw->child({});
    // Published last, so a concurrent render sees only complete families. The raw pointer stays
    // good because moving the unique_ptr does not move the family.
    state.families.push_back(std::move(family));
    return raw;
}

}  // namespace

Registry::Registry() : state_(std::make_unique<detail::RegistryState>()) {}
// Defined here, where RegistryState is a complete type, as unique_ptr needs in order to delete it.
Registry::~Registry() = default;

std::expected<CounterFamily, Error> Registry::counter_family(std::string_view name, std::string_view help,
                                                             std::vector<std::string> label_names) {
    // The cell type and the kind are paired by hand here and in the two functions below; they must
    // agree.
    auto family = find_or_add<detail::CounterCell>(*state_, Kind::counter, name, help, std::move(label_names), {});
    if (!family) return std::unexpected(std::move(family.error()));
    return CounterFamily(*family);
}

std::expected<GaugeFamily, Error> Registry::gauge_family(std::string_view name, std::string_view help,
                                                         std::vector<std::string> label_names) {
    auto family = find_or_add<detail::GaugeCell>(*state_, Kind::gauge, name, help, std::move(label_names), {});
    if (!family) return std::unexpected(std::move(family.error()));
    return GaugeFamily(*family);
}

std::expected<HistogramFamily, Error> Registry::histogram_family(std::string_view name, std::string_view help,
                                                                 std::vector<std::string> label_names,
                                                                 std::vector<double> buckets) {
    auto family = find_or_add<detail::HistogramCell>(*state_, Kind::histogram, name, help, std::move(label_names),
                                                     std::move(buckets));
    if (!family) return std::unexpected(std::move(family.error()));
    return HistogramFamily(*family);
}

// With no labels, the one child already exists from registration, so with only looks it up.
// Calling this again with the same name and help returns a handle to the same cell.
std::expected<Counter, Error> Registry::counter(std::string_view name, std::string_view help) {
    auto family = counter_family(name, help, {});
    if (!family) return std::unexpected(std::move(family.error()));
    return family->with({});
}
std::expected<Gauge, Error> Registry::gauge(std::string_view name, std::string_view help) {
    auto family = gauge_family(name, help, {});
    if (!family) return std::unexpected(std::move(family.error()));
    return family->with({});
}
std::expected<Histogram, Error> Registry::histogram(std::string_view name, std::string_view help,
                                                    std::vector<double> buckets) {
    auto family = histogram_family(name, help, {}, std::move(buckets));
    if (!family) return std::unexpected(std::move(family.error()));
    return family->with({});
}

std::string Registry::render() const {
    // Only the pointers are gathered under the registry lock, so registration is not blocked while
    // text is produced. They stay valid because families are never removed; one registered after
    // the copy shows up in the next render.
    std::vector<const detail::FamilyBase*> families;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& f : state_->families) families.push_back(f.get());
    }
    std::string out;
    for (const auto* f : families) f->render(out);
    return out;
}

// Works byte by byte, which leaves UTF-8 intact, since the bytes of multi-byte characters never
// equal these ASCII ones. A value holding a newline becomes backslash and n, keeping each sample
// on one line.
std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Quotes stay as they are, because help text is not quoted in the output.
std::string escape_help(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (const char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string format_value(double value) {
    // NaN and the infinities are handled first, because to_chars would spell them differently from
    // the format.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // 0.005 stays "0.005" and 10 is "10". It ignores the locale, and 64 bytes are ample for such a
    // form. No NUL is written, so the string ends at result.ptr.
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

}  // namespace metrics
