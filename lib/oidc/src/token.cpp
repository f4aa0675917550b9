/*
 * Decides whether a JWT is acceptable and turns claims into a user. verify_jwt parses the token,
 * settles the algorithm and the candidate keys, tries the signature and only then looks at the
 * claims, so no claim is acted on before the signature holds. check_claims does not look at
 * signatures, so its caller must have verified the token first.
 */
#include "oidc/token.hpp"

#include <algorithm>
#include <cmath>

#include "oidc/jws.hpp"

namespace oidc {
namespace {

Error invalid(std::string detail) {
    return Error{ErrorKind::invalid_claims, std::move(detail)};
}

// An empty result with present set means the claim exists but is unusable; with present clear it
// is simply absent. Optional claims need that difference, while "exp" fails in both cases.
std::optional<double> number(const nlohmann::json& claims, const char* name, bool& present) {
    auto it = claims.find(name);
    present = it != claims.end();
    if (!present || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // A NaN would make the time comparisons in check_claims false and so let the token through.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

bool string_is(const nlohmann::json& claims, const char* name, std::string_view value) {
    auto it = claims.find(name);
    return it != claims.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::expected<void, Error> check_claims(const nlohmann::json& claims, const VerifyOptions& options) {
    if (!string_is(claims, "iss", options.issuer)) return std::unexpected(invalid("issuer does not match"));

    bool audience_ok = false;
    if (auto aud = claims.find("aud"); aud != claims.end()) {
        // "aud" may be one string or an array of them; array members that are not strings are
        // passed over.
        if (aud->is_string())
            audience_ok = aud->get_ref<const std::string&>() == options.client_id;
        else if (aud->is_array())
            audience_ok = std::any_of(aud->begin(), aud->end(), [&](const nlohmann::json& a) {
                return a.is_string() && a.get_ref<const std::string&>() == options.client_id;
            });
    }
    if (auto azp = claims.find("azp"); azp != claims.end()) {
        if (!string_is(claims, "azp", options.client_id))
            return std::unexpected(invalid("token was issued to another client (azp)"));
        audience_ok = true;
    }
    if (!audience_ok) return std::unexpected(invalid("audience does not include this client"));

    const double now = seconds_since_epoch(options.now);
    const double leeway = static_cast<double>(options.leeway.count());
    bool present = false;
    auto exp = number(claims, "exp", present);
    if (!exp) return std::unexpected(invalid("\"exp\" missing or not a number"));
    // Leeway widens both ends: with leeway 60, an exp of 1000 holds up to 1060 and an nbf of 1000
    // is met from 940 on.
    if (now > *exp + leeway) return std::unexpected(Error{ErrorKind::expired, "token expired"});
    auto nbf = number(claims, "nbf", present);
    if (present && !nbf) return std::unexpected(invalid("\"nbf\" is not a number"));
    if (nbf && *nbf > now + leeway) return std::unexpected(invalid("token not valid yet (nbf)"));
    auto iat = number(claims, "iat", present);
    if (present && !iat) return std::unexpected(invalid("\"iat\" is not a number"));
    if (iat && *iat > now + leeway) return std::unexpected(invalid("token issued in the future (iat)"));

    // Compared only when the caller gives a nonce; a token without one then fails too.
    if (options.nonce && !string_is(claims, "nonce", *options.nonce))
        return std::unexpected(invalid("nonce does not match"));

    auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty())
        return std::unexpected(invalid("\"sub\" missing"));
    return {};
}

std::expected<nlohmann::json, Error> verify_jwt(std::string_view token, const Jwks& keys,
                                                const VerifyOptions& options) {
    auto jws = parse_jws(token);
    if (!jws) return std::unexpected(jws.error());
    // "none" is refused even if the options list it, and a listed algorithm must also map to a key
    // type.
    if (jws->alg == "none" ||
        std::find(options.algorithms.begin(), options.algorithms.end(), jws->alg) ==
            options.algorithms.end() ||
        !key_type_for(jws->alg))
        return std::unexpected(
            Error{ErrorKind::unsupported_algorithm, "alg \"" + jws->alg + "\" is not allowed"});
    // Asked before the candidates are, so a kid that is not in the set is told apart from keys
    // that do not fit the alg; both carry unknown_key.
    if (!jws->kid.empty() && !keys.has_kid(jws->kid))
        return std::unexpected(Error{ErrorKind::unknown_key, "no key with the token's kid"});
    const auto candidates = keys.candidates(jws->kid, jws->alg);
    if (candidates.empty())
        return std::unexpected(Error{ErrorKind::unknown_key, "no key fits the token's alg"});
    bool verified = false;
    // There may be several candidates, so one failure is not final; the first key that verifies
    // ends the search.
    for (const Jwk* key : candidates)
        if (verify_signature(*jws, *key)) {
            verified = true;
            break;
        }
    if (!verified) return std::unexpected(Error{ErrorKind::bad_signature, "signature does not verify"});
    if (auto ok = check_claims(jws->payload, options); !ok) return std::unexpected(ok.error());
    return std::move(jws->payload);
}

std::expected<common::auth::UserClaims, Error> user_claims(const nlohmann::json& claims) {
    auto user = common::auth::user_claims_from_json(claims);
    if (!user) return std::unexpected(invalid("\"sub\" missing"));
    // The "name" claim only fills a gap: a display name already set wins, and a "name" that is not
    // a string is ignored.
    if (!user->display_name)
        if (auto name = claims.find("name"); name != claims.end() && name->is_string())
            user->display_name = name->get<std::string>();
    return std::move(*user);
}

}  // namespace oidc
