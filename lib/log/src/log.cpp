/*
 * Turns log calls into single lines on stdout and, while a Capture is alive, into recorded events.
 * An event passes through emit: it is first handed to the innermost Capture, then dropped if below
 * the minimum level, then rendered as JSON or text into a local string and written in one piece.
 * Level and format are process-wide atomics set by configure; one mutex guards both the capture
 * chain and the writes to stdout. That mutex is not recursive, so code running under it must not
 * log or call a locking Capture method.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace logging {
namespace {

// Until configure runs, the process logs at info and in JSON, whatever stdout is.
std::atomic<Level> g_level{Level::info};
std::atomic<bool> g_json{true};
std::mutex g_mutex;          // one line at a time on stdout, and the capture chain
Capture* g_capture = nullptr;

// RFC 3339 UTC with milliseconds. The date and time of day change once a second, so each
// thread keeps the text of its last second; only the milliseconds are written every time.
void append_timestamp(std::string& out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    // Lies in 0 to 999, because now was cut down to whole seconds just above.
    const auto ms = static_cast<unsigned>(duration_cast<milliseconds>(now - secs).count());
    // Being thread-local, the cache needs no lock. It starts at -1, so a thread's first call fills
    // the text.
    thread_local std::time_t cached_second = -1;
    thread_local char cached_text[20];  // "YYYY-MM-DDTHH:MM:SS" and its NUL
    const std::time_t t = system_clock::to_time_t(secs);
    if (t != cached_second) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        // format_to_n writes no terminator. Every field is zero-padded, so a four-digit year gives
        // exactly the 19 characters appended below.
        fmt::format_to_n(cached_text, sizeof cached_text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached_second = t;
    }
    out.append(cached_text, 19);
    // Padded by hand to three digits: 45 ms gives ".045Z". The array holds no NUL, so its size is
    // the length to append.
    const char fraction[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                             static_cast<char>('0' + ms % 10), 'Z'};
    out.append(fraction, sizeof fraction);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // The lead byte fixes the length n and the smallest code point that needs that length. For C3
    // A9, n is 2, the lead keeps its low five bits (3), and the continuation adds 0x29, giving 3 *
    // 64 + 41 = 0xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
    else return 0;
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // is never read past.
    if (i + n > s.size()) return 0;
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above the
    // Unicode range and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Quotes text as a JSON string; invalid UTF-8 becomes U+FFFD so every line stays valid JSON.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes that go out as they are: printable ASCII but the quote and the backslash.
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
    for (std::size_t i = 0; i < s.size();) {
        // Plain bytes are copied a run at a time; the code below then handles the one character
        // that ended the run.
        const std::size_t run = i;
        while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        // Inside these cases continue moves on to the next round of the for loop, while break only
        // leaves the switch and goes on to the checks below.
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            // Only one byte is skipped per replacement character, so a valid sequence right after
            // a bad byte is still recognised.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

// Text mode quotes a value only when it would otherwise be ambiguous.
void append_text_value(std::string& out, std::string_view s) {
    // An empty value counts as ambiguous and is written as "", so key= never stands without a
    // value. demo stays bare, while a b becomes "a b".
    const bool plain = !s.empty() && s.find_first_of(" \t\r\n\"=\\") == std::string_view::npos;
    if (plain)
        out.append(s);
    else
        append_json_string(out, s);
}

// Returns an owned string even for a string_view, so a recorded Event does not depend on the
// caller's data.
std::string render(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) return std::string(x);
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else return fmt::format("{}", x);
        },
        v);
}

}  // namespace

// Matching is exact and case-sensitive, so "INFO" is absent.
std::optional<Level> parse_level(std::string_view text) {
    if (text == "debug" || text == "trace") return Level::debug;
    if (text == "info") return Level::info;
    if (text == "warn" || text == "warning") return Level::warn;
    if (text == "error") return Level::error;
    return std::nullopt;
}

std::optional<Format> parse_format(std::string_view text) {
    if (text == "auto") return Format::automatic;
    if (text == "json") return Format::json;
    if (text == "text") return Format::text;
    return std::nullopt;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    // Reached only for a value outside the enumerators.
    return "info";
}

void configure(Level level, Format format) {
    g_level = level;
    // The terminal check is made once, here; redirecting stdout later does not change the format.
    g_json = format == Format::json || (format == Format::automatic && !::isatty(STDOUT_FILENO));
}

Level min_level() { return g_level; }

// Relies on the enumerators being declared from least to most severe.
bool enabled(Level level) { return level >= g_level.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view message, Fields fields) {
    {
        // Recording comes before the level check, so an event that reaches emit below the minimum
        // level is still captured. The lock keeps the innermost Capture from being destroyed while
        // it is written to.
        std::lock_guard lock(g_mutex);
        if (g_capture != nullptr) {
            Event ev{level, std::string(message), {}};
            ev.fields.reserve(fields.size());
            for (const auto& f : fields) ev.fields.emplace_back(std::string(f.key), render(f.value));
            g_capture->record(std::move(ev));
        }
    }
    if (!enabled(level)) return;

    // The line is built without the lock, so threads wait for each other only during the write
    // itself. Lines from different threads may therefore appear in another order than their
    // timestamps.
    std::string line;
    line.reserve(128);
    if (g_json) {
        line += "{\"time\":\"";
        append_timestamp(line);
        line += "\",\"level\":\"";
        line += level_name(level);
        line += "\",\"msg\":";
        append_json_string(line, message);
        for (const auto& f : fields) {
            line.push_back(',');
            append_json_string(line, f.key);
            line.push_back(':');
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, std::string_view>) append_json_string(line, x);
                    else if constexpr (std::is_same_v<T, bool>) line += x ? "true" : "false";
                    else if constexpr (std::is_same_v<T, double>) fmt::format_to(std::back_inserter(line), "{}", x);
                    else fmt::format_to(std::back_inserter(line), "{}", x);
                },
                f.value);
        }
        line += "}\n";
    } else {
        append_timestamp(line);
        line.push_back(' ');
        // Names are padded to five characters so that messages line up: "info" takes one extra
        // space, "error" none.
        fmt::format_to(std::back_inserter(line), "{:<5} ", level_name(level));
        line.append(message);
        for (const auto& f : fields) {
            line.push_back(' ');
            line.append(f.key);
            line.push_back('=');
            append_text_value(line, render(f.value));
        }
        line.push_back('\n');
    }
    std::lock_guard lock(g_mutex);
    // The whole line goes out under one lock, so lines of different threads do not mix; the flush
    // passes it on at once instead of leaving it in the stdio buffer.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> Event::field(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

struct Capture::State {
    std::vector<Event> events;
};

// Pushes this object onto the chain, keeping the previous head in outer_. Captures must be
// destroyed in reverse order of creation, since the destructor simply puts outer_ back as the
// head.
Capture::Capture() : state_(new State) {
    std::lock_guard lock(g_mutex);
    outer_ = g_capture;
    g_capture = this;
}

Capture::~Capture() {
    {
        std::lock_guard lock(g_mutex);
        // Unlinked under the lock before the state is freed, so no later emit can reach it.
        g_capture = outer_;
    }
    delete state_;
}

// Takes no lock itself: emit calls it with g_mutex already held, and locking again would deadlock.
void Capture::record(Event event) { state_->events.push_back(std::move(event)); }

// Returns a copy, because another thread may append to the list as soon as the lock is released.
std::vector<Event> Capture::events() const {
    std::lock_guard lock(g_mutex);
    return state_->events;
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->events) out.push_back(e.message);
    return out;
}

void Capture::clear() {
    std::lock_guard lock(g_mutex);
    state_->events.clear();
}

}  // namespace logging
