#include "inspect.hpp"

namespace url_inspect {

nlohmann::json inspect(std::string_view input, const Options& options) {
    nlohmann::json out = {{"input", std::string(input)}};
    auto parsed = url::parse(input, options.base);
    if (!parsed) {
        out["error"] = std::string(parsed.error().message());
        return out;
    }
    url::Url& u = *parsed;
    if (options.username && !u.set_username(*options.username)) {
        out["error"] = "cannot set username";
        return out;
    }
    if (options.password && !u.set_password(*options.password)) {
        out["error"] = "cannot set password";
        return out;
    }
    out["href"] = std::string(u.href());
    out["protocol"] = std::string(u.protocol());
    out["username"] = std::string(u.username());
    out["password"] = std::string(u.password());
    out["host"] = std::string(u.host());
    out["hostname"] = std::string(u.hostname());
    out["port"] = std::string(u.port());
    out["pathname"] = std::string(u.pathname());
    out["search"] = std::string(u.search());
    out["hash"] = std::string(u.hash());
    out["origin"] = u.origin();
    return out;
}

std::string to_line(const nlohmann::json& result) {
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace url_inspect
