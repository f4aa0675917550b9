// bot: serves bots' stored and live logs to their owners.
#include <cstdlib>
#include <iostream>

#include "log/cli.hpp"
#include "service.hpp"
#include "settings.hpp"

// The environment reaches the parser as a function, so an unset variable (nullopt) stays distinct
// from one set to an empty string.
int main(int argc, char** argv) {
    const auto outcome = bot::parse_settings(argc, argv, [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
    });
    if (outcome.exit) {
        (outcome.exit_code == 0 ? std::cout : std::cerr) << outcome.message << (outcome.message.ends_with('\n') ? "" : "\n");
        return outcome.exit_code;
    }
    // Applied before the service runs, so that what it logs already follows these settings.
    logging::apply(outcome.settings.log);
    return bot::run_service(outcome.settings);
}
