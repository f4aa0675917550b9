/*
 * Keeps connection settings as an ordered list of keyword and value pairs and converts them to and
 * from libpq's conninfo text. They come from parsing such text, from a parameter struct, or from
 * copying other settings with one keyword changed. Values are quoted when rendered, and a second
 * rendering masks the password.
 */
#include "pg/settings.hpp"

#include <libpq-fe.h>

#include <algorithm>

namespace pg {

namespace {

// Quoting each value spares a check for spaces or emptiness: an empty value becomes '' and "it's"
// becomes 'it\'s'. Quote and backslash are the two characters that need escaping inside the
// quotes.
std::string quote_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string render(const std::vector<std::pair<std::string, std::string>>& keywords, bool hide_password) {
    std::string out;
    for (const auto& [key, value] : keywords) {
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        // The mask has a fixed width, so it does not show how long the password is.
        out += hide_password && key == "password" ? std::string("'********'") : quote_value(value);
    }
    return out;
}

}  // namespace

std::expected<Settings, Error> Settings::parse(std::string_view conninfo) {
    // libpq reads up to a terminating zero, which a string_view does not promise.
    const std::string text(conninfo);
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
    if (options == nullptr) {
        std::string message = "invalid connection settings";
        if (err != nullptr) {
            // The text belongs to libpq, so it is copied before being freed.
            std::string detail = err;
            PQfreemem(err);
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
            // libpq quotes the offending token, which may be part of a password: keep the
            // message, drop what it quotes.
            std::string cleaned;
            // Flips at each double quote: bad option "abc" here becomes bad option "..." here. If
            // a closing quote is missing, everything after the opening one is dropped.
            bool quoted = false;
            for (char c : detail) {
                if (c == '"') {
                    if (!quoted) cleaned += "\"...\"";
                    quoted = !quoted;
                } else if (!quoted) {
                    cleaned += c;
                }
            }
            message += ": " + cleaned;
        }
        return std::unexpected(make_error(ErrorKind::usage, std::move(message)));
    }
    Settings settings;
    // The array ends at a null keyword. Options that the text did not set have a null value and
    // are skipped, so libpq's own defaults are not frozen into the settings.
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (o->val != nullptr) settings.keywords_.emplace_back(o->keyword, o->val);
    PQconninfoFree(options);
    return settings;
}

Settings Settings::from(const ConnectParams& p) {
    Settings s;
    // An empty field is left out, which leaves the choice to libpq's defaults. The port is added
    // in any case, since to_string never gives an empty string.
    auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) s.keywords_.emplace_back(key, value);
    };
    add("host", p.host);
    add("port", std::to_string(p.port));
    add("user", p.user);
    add("password", p.password);
    add("dbname", p.dbname);
    add("sslmode", p.sslmode);
    return s;
}

// Works on a copy, so the settings it is called on stay as they are. Earlier entries for the
// keyword are removed and the new one goes to the end; an empty value just removes the keyword.
Settings Settings::with(std::string_view keyword, std::string value) const {
    Settings copy = *this;
    auto& kw = copy.keywords_;
    kw.erase(std::remove_if(kw.begin(), kw.end(), [&](const auto& kv) { return kv.first == keyword; }),
             kw.end());
    if (!value.empty()) kw.emplace_back(std::string(keyword), std::move(value));
    return copy;
}

std::optional<std::string> Settings::get(std::string_view keyword) const {
    for (const auto& [key, value] : keywords_)
        if (key == keyword) return value;
    return std::nullopt;
}

std::string Settings::conninfo() const {
    return render(keywords_, false);
}
// Meant for display: the text cannot be used to log in with the password, since the mask stands in
// its place.
std::string Settings::redacted() const {
    return render(keywords_, true);
}

}  // namespace pg
