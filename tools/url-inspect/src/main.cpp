// url-inspect: parses URLs by the URL Standard and prints one JSON object per input.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "inspect.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Parse URLs as the WHATWG URL Standard does and print their components as JSON, one object "
                 "per line. URLs come from the arguments, or one per line on standard input."};
    std::vector<std::string> inputs;
    std::string base_text;
    std::string username, password;
    app.add_option("urls", inputs, "URLs to parse (default: read lines from standard input)");
    auto* base_opt = app.add_option("--base", base_text, "base URL that relative inputs are parsed against");
    auto* user_opt = app.add_option("--username", username, "set the user name through the URL's setter");
    auto* pass_opt = app.add_option("--password", password, "set the password through the URL's setter");
    CLI11_PARSE(app, argc, argv);

    url_inspect::Options options;
    std::optional<url::Url> base;
    if (*base_opt) {
        auto parsed = url::parse(base_text);
        if (!parsed) {
            std::cerr << "url-inspect: invalid base url: " << parsed.error().message() << "\n";
            return 2;
        }
        base = std::move(*parsed);
        options.base = &*base;
    }
    if (*user_opt) options.username = username;
    if (*pass_opt) options.password = password;

    bool all_ok = true;
    auto run = [&](std::string_view input) {
        auto result = url_inspect::inspect(input, options);
        all_ok = all_ok && !result.contains("error");
        std::cout << url_inspect::to_line(result) << '\n';
    };
    if (!inputs.empty()) {
        for (const auto& input : inputs) run(input);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            run(line);
        }
    }
    std::cout.flush();
    return all_ok ? 0 : 1;
}
