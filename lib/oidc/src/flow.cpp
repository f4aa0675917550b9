/*
 * Builds the requests of an authorization-code login and reads the provider's answers, without
 * doing any network work itself. Metadata parsed from the discovery document supplies the
 * endpoints for the authorization URL and the token request, and its list of methods decides how
 * the client authenticates. Both outgoing messages share one form encoder. Parsers report bad
 * input as an `Error` and do not let JSON syntax errors throw.
 */
#include "oidc/flow.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "oidc/base64url.hpp"

namespace oidc {
namespace {

// Absent and wrongly typed members look the same to callers: both give nullopt.
std::optional<std::string> string_member(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string discovery_url(std::string_view issuer) {
    std::string out(issuer);
    // Drops one trailing slash so that the path does not start with "//". The issuer comparison in
    // `parse_discovery` still uses the configured text unchanged.
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out + "/.well-known/openid-configuration";
}

std::expected<ProviderMetadata, Error> parse_discovery(std::string_view document,
                                                       std::string_view expected_issuer) {
    // With exceptions switched off, a syntax error yields a discarded value, which the next check
    // catches.
    auto j = nlohmann::json::parse(document, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(Error{ErrorKind::discovery, "discovery document is not a JSON object"});
    ProviderMetadata out;
    struct Field {
        const char* name;
        std::string* target;
    };
    const Field fields[] = {{"issuer", &out.issuer},
                            {"authorization_endpoint", &out.authorization_endpoint},
                            {"token_endpoint", &out.token_endpoint},
                            {"jwks_uri", &out.jwks_uri}};
    // All four members are required and must be non-empty strings; the first one lacking ends the
    // parse with its name in the error.
    for (const auto& f : fields) {
        auto v = string_member(j, f.name);
        if (!v || v->empty())
            return std::unexpected(
                Error{ErrorKind::discovery, std::string("discovery document lacks \"") + f.name + "\""});
        *f.target = std::move(*v);
    }
    // Compared byte for byte: an issuer configured with a trailing slash does not match one
    // announced without it, although both lead to the same discovery URL.
    if (out.issuer != expected_issuer)
        return std::unexpected(Error{ErrorKind::discovery, "discovered issuer \"" + out.issuer +
                                                               "\" is not the configured \"" +
                                                               std::string(expected_issuer) + "\""});
    // Optional: when absent or not an array the list stays empty, which `choose_client_auth` reads
    // as the default method. Entries that are not strings are skipped.
    if (auto methods = j.find("token_endpoint_auth_methods_supported");
        methods != j.end() && methods->is_array())
        for (const auto& m : *methods)
            if (m.is_string()) out.token_endpoint_auth_methods.push_back(m.get<std::string>());
    return out;
}

// Encodes one name or value as application/x-www-form-urlencoded: "a b&c" becomes "a+b%26c".
std::string form_encode(std::string_view component) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(component.size());
    // Read as unsigned so that bytes from 0x80 up give nibbles of 0 to 15; a negative `char` would
    // index outside `kHex`. The two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : component) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Names and values are encoded before joining, so a literal '&' or '=' in `out` is always
        // a separator.
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string authorization_url(const ProviderMetadata& provider, const common::auth::OidcConfig& config,
                              const AuthorizationParams& params) {
    const std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"},
        {"client_id", config.client_id},
        {"redirect_uri", config.redirect_url},
        {"scope", "openid email profile"},
        {"state", params.state},
        {"nonce", params.nonce},
        {"code_challenge", params.code_challenge},
        {"code_challenge_method", "S256"},
    };
    std::string url = provider.authorization_endpoint;
    // A query placed after '#' would belong to the fragment, which browsers do not send to the
    // server.
    const auto fragment = url.find('#');
    if (fragment != std::string::npos) url.erase(fragment);
    // The endpoint may carry a query of its own, which is kept: ending in "/auth" it gets '?', in
    // "/auth?x=1" it gets '&', and in "/auth?" nothing more.
    if (url.find('?') == std::string::npos)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    return url + form_encode(query);
}

ClientAuth choose_client_auth(const ProviderMetadata& provider) {
    const auto& methods = provider.token_endpoint_auth_methods;
    const auto has = [&](std::string_view m) {
        return std::find(methods.begin(), methods.end(), m) != methods.end();
    };
    // An empty list means basic, the default that OpenID Connect Discovery sets for providers that
    // announce nothing. Basic also wins when both methods are offered, and is the fallback when
    // neither is.
    if (methods.empty() || has("client_secret_basic")) return ClientAuth::secret_basic;
    if (has("client_secret_post")) return ClientAuth::secret_post;
    return ClientAuth::secret_basic;
}

TokenRequest token_request(const ProviderMetadata& provider, const common::auth::OidcConfig& config,
                           std::string_view code, std::string_view code_verifier, ClientAuth auth) {
    // The redirect URI must repeat the one sent in the authorization request; both come from
    // `config.redirect_url`.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"grant_type", "authorization_code"},
        {"code", std::string(code)},
        {"redirect_uri", config.redirect_url},
        {"code_verifier", std::string(code_verifier)},
    };
    TokenRequest out;
    out.url = provider.token_endpoint;
    out.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // The secret travels in exactly one place, either the body or the header. The body is encoded
    // only after this branch because the post method adds fields to it.
    if (auth == ClientAuth::secret_post) {
        fields.emplace_back("client_id", config.client_id);
        fields.emplace_back("client_secret", config.client_secret);
    } else {
        // RFC 6749 2.3.1 base64 (standard alphabet, padded) of the form-encoded pair.
        const std::string pair = form_encode(config.client_id) + ":" + form_encode(config.client_secret);
        // The encoder emits the URL alphabet without padding, so two characters are mapped back
        // and '=' is added up to a multiple of four. A 4-byte pair such as "ab:c" gives 6
        // characters and then "==". A colon inside the id or secret is already "%3A", so the
        // joining one is the only colon.
        std::string b64 = base64url_encode(pair);
        std::replace(b64.begin(), b64.end(), '-', '+');
        std::replace(b64.begin(), b64.end(), '_', '/');
        while (b64.size() % 4) b64 += '=';
        out.headers.emplace_back("Authorization", "Basic " + b64);
    }
    out.body = form_encode(fields);
    return out;
}

std::expected<TokenResponse, Error> parse_token_response(unsigned status, std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    const bool object = !j.is_discarded() && j.is_object();
    // The status decides first: a body with an id_token is still an error unless the status is
    // 200. The body's own words are added when readable, as in "token endpoint answered 400:
    // invalid_grant (code expired)".
    if (status != 200) {
        std::string detail = "token endpoint answered " + std::to_string(status);
        if (object) {
            if (auto e = string_member(j, "error")) detail += ": " + *e;
            if (auto d = string_member(j, "error_description")) detail += " (" + *d + ")";
        }
        return std::unexpected(Error{ErrorKind::provider, std::move(detail)});
    }
    if (!object) return std::unexpected(Error{ErrorKind::provider, "token response is not a JSON object"});
    TokenResponse out;
    // The login rests on the ID token, so it is the one required member; the access token and
    // token type fall back to empty strings.
    auto id = string_member(j, "id_token");
    if (!id || id->empty())
        return std::unexpected(Error{ErrorKind::provider, "token response has no id_token"});
    out.id_token = std::move(*id);
    out.access_token = string_member(j, "access_token").value_or("");
    out.token_type = string_member(j, "token_type").value_or("");
    // An expiry sent as a string or a fraction is ignored and leaves the field at its initial
    // value.
    if (auto e = j.find("expires_in"); e != j.end() && e->is_number_integer())
        out.expires_in = e->get<std::int64_t>();
    return out;
}

}  // namespace oidc
