#pragma once
// The authorization code flow without I/O: the provider's discovery document, the
// authorization URL the browser is sent to, the token request and the token response.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/auth.hpp"
#include "oidc/error.hpp"

namespace oidc {

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
    // "token_endpoint_auth_methods_supported"; empty when the document names none.
    std::vector<std::string> token_endpoint_auth_methods{};
};

// The issuer followed by "/.well-known/openid-configuration" (a trailing "/" of the issuer is
// dropped first, as OpenID Connect Discovery says).
std::string discovery_url(std::string_view issuer);

// Requires string members issuer, authorization_endpoint, token_endpoint and jwks_uri; the
// document's issuer must equal `expected_issuer` exactly (else ErrorKind::discovery).
std::expected<ProviderMetadata, Error> parse_discovery(std::string_view document,
                                                       std::string_view expected_issuer);

// application/x-www-form-urlencoded (URL Standard): ASCII alphanumerics and *-._ stay, a space
// becomes "+", every other byte %XX (upper-case hex).
std::string form_encode(std::string_view component);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

struct AuthorizationParams {
    std::string state;
    std::string nonce;
    std::string code_challenge;  // S256
};

// The authorization endpoint with response_type=code, client_id, redirect_uri, scope
// "openid email profile", state, nonce, code_challenge and code_challenge_method=S256 (joined
// with "&" when the endpoint already has a query).
std::string authorization_url(const ProviderMetadata& provider, const common::auth::OidcConfig& config,
                              const AuthorizationParams& params);

// How the client authenticates at the token endpoint.
enum class ClientAuth { secret_basic, secret_post };

// client_secret_basic unless the provider names only client_secret_post (Discovery's default
// for an absent list is basic).
ClientAuth choose_client_auth(const ProviderMetadata& provider);

struct TokenRequest {
    std::string url;
    std::string body;                                          // form-encoded
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type, Accept, maybe Authorization
};

// grant_type=authorization_code, code, redirect_uri, code_verifier; with secret_basic an
// Authorization: Basic header of the form-encoded id and secret (RFC 6749 section 2.3.1), with
// secret_post client_id and client_secret in the body.
TokenRequest token_request(const ProviderMetadata& provider, const common::auth::OidcConfig& config,
                           std::string_view code, std::string_view code_verifier, ClientAuth auth);

struct TokenResponse {
    std::string id_token;
    std::string access_token;
    std::string token_type;
    std::optional<std::int64_t> expires_in{};
};

// A 200 answer must carry a string id_token (this is an OpenID login); any other status is
// ErrorKind::provider with the provider's "error" (and description) when it sent one.
std::expected<TokenResponse, Error> parse_token_response(unsigned status, std::string_view body);

}  // namespace oidc
