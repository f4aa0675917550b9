#pragma once
// The logging flags every program takes: --log-level / LOG_LEVEL and --log-format / LOG_FORMAT.

#include <CLI/CLI.hpp>

#include "log/log.hpp"

namespace logging {

struct Options {
    std::string level = "info";
    std::string format = "auto";
};

inline void add_options(CLI::App& app, Options& options) {
    app.add_option("--log-level", options.level, "debug, info, warn or error")
        ->envname("LOG_LEVEL")
        ->check(CLI::IsMember({"debug", "info", "warn", "warning", "error"}))
        ->capture_default_str();
    app.add_option("--log-format", options.format, "auto (json unless stdout is a terminal), json or text")
        ->envname("LOG_FORMAT")
        ->check(CLI::IsMember({"auto", "json", "text"}))
        ->capture_default_str();
}

// Call after parsing; the values were checked by the parser.
inline void apply(const Options& options) {
    configure(parse_level(options.level).value_or(Level::info),
              parse_format(options.format).value_or(Format::automatic));
}

}  // namespace logging
