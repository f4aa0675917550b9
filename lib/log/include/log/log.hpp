#pragma once
// Structured logging: an event is a short lower-case message plus key/value fields.
//
//   logging::info("applied configmap", {{"name", name}});
//
// Output goes to stdout, one event per line: JSON objects when stdout is not a terminal (or with
// format json), readable text on a terminal. Field values are copied while the call runs, so
// views into the caller's data are fine. Never pass a secret as a field value: nothing here can
// tell a password from a name.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace logging {

enum class Level { debug, info, warn, error };

enum class Format { automatic, json, text };

using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view key;
    Value value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
    Field(std::string_view k, bool v) : key(k), value(v) {}
    Field(std::string_view k, double v) : key(k), value(v) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    Field(std::string_view k, I v) : key(k) {
        if constexpr (std::is_signed_v<I>)
            value = static_cast<std::int64_t>(v);
        else
            value = static_cast<std::uint64_t>(v);
    }
};

using Fields = std::initializer_list<Field>;

// "debug", "info", "warn"/"warning", "error"; anything else is absent.
std::optional<Level> parse_level(std::string_view text);
std::optional<Format> parse_format(std::string_view text);
std::string_view level_name(Level level);

// Set once at start-up, before other threads log.
void configure(Level min_level, Format format = Format::automatic);
Level min_level();
bool enabled(Level level);

void emit(Level level, std::string_view message, Fields fields = {});

inline void debug(std::string_view message, Fields fields = {}) {
    if (enabled(Level::debug)) emit(Level::debug, message, fields);
}
inline void info(std::string_view message, Fields fields = {}) { emit(Level::info, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { emit(Level::warn, message, fields); }
inline void error(std::string_view message, Fields fields = {}) { emit(Level::error, message, fields); }

// An event as tests see it: every value rendered as text (numbers in decimal, bools as
// "true"/"false").
struct Event {
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the first field with this key, if any.
    std::optional<std::string> field(std::string_view key) const;
};

// While a Capture lives, every event (of any level) is also recorded in it. Captures nest; the
// innermost one records. Meant for tests; thread-safe.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    // Messages of the recorded events, in order.
    std::vector<std::string> messages() const;
    void clear();

private:
    friend void emit(Level, std::string_view, Fields);
    void record(Event event);
    struct State;
    State* state_;
    Capture* outer_;
};

}  // namespace logging
