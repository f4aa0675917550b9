/*
 * Turns a JSON value into a signed, expiring string and back, with HMAC-SHA256 under one secret.
 * The format is the body, a dot and the MAC of the body, both in base64url; the content is signed
 * but not encrypted, so whoever holds the string can read it. encode and decode wrap seal and
 * unseal for user sessions with a fixed purpose, and other purposes can share the secret without
 * their values being interchangeable.
 */
#include "oidc/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "oidc/base64url.hpp"

namespace oidc {
namespace {

Error bad(std::string detail) {
    return Error{ErrorKind::session, std::move(detail)};
}

}  // namespace

std::expected<SessionCodec, Error> SessionCodec::create(std::string secret) {
    if (secret.size() < kMinSessionSecret)
        return std::unexpected(Error{ErrorKind::config, "session secret must be at least 32 bytes"});
    return SessionCodec(std::move(secret));
}

std::string SessionCodec::mac(std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string SessionCodec::seal(std::string_view purpose, const nlohmann::json& data,
                               std::chrono::system_clock::time_point expires) const {
    // The expiry is cut to whole seconds: 100.9 is stored as 100, so a value can lapse just under
    // a second early.
    nlohmann::json payload = {
        {"v", 1},
        {"p", purpose},
        {"exp", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
        {"d", data},
    };
    const std::string body = base64url_encode(payload.dump());
    // The MAC covers the encoded text, so unseal can check it before decoding anything of the
    // body.
    return body + "." + base64url_encode(mac(body));
}

std::expected<std::pair<nlohmann::json, std::chrono::system_clock::time_point>, Error> SessionCodec::unseal(
    std::string_view purpose, std::string_view value, std::chrono::system_clock::time_point now) const {
    if (value.size() > kMaxSessionCookie) return std::unexpected(bad("value too long"));
    // The base64url alphabet has no dot, so the first one ends the body.
    const auto dot = value.find('.');
    if (dot == std::string_view::npos) return std::unexpected(bad("value is not signed"));
    const auto body = value.substr(0, dot);
    const auto given = base64url_decode(value.substr(dot + 1));
    const std::string expected = mac(body);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths are compared
    // first; its time does not depend on where the bytes differ.
    if (!given || given->size() != expected.size() ||
        CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
        return std::unexpected(bad("signature does not match"));

    auto text = base64url_decode(body);
    if (!text) return std::unexpected(bad("payload is not base64url"));
    auto payload = nlohmann::json::parse(*text, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) return std::unexpected(bad("payload is not JSON"));
    auto v = payload.find("v");
    if (v == payload.end() || !v->is_number_integer() || v->get<int>() != 1)
        return std::unexpected(bad("unknown version"));
    auto p = payload.find("p");
    // Values for different uses are signed with the same secret, so only this check keeps one from
    // passing for another.
    if (p == payload.end() || !p->is_string() || p->get_ref<const std::string&>() != purpose)
        return std::unexpected(bad("value was sealed for another purpose"));
    auto exp = payload.find("exp");
    if (exp == payload.end() || !exp->is_number_integer()) return std::unexpected(bad("value has no expiry"));
    // Bounded so the conversion to the clock's nanoseconds cannot overflow.
    const auto exp_seconds = exp->get<std::int64_t>();
    const auto latest = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::time_point::max().time_since_epoch())
                            .count();
    // With a nanosecond clock latest is 9223372036, so 9223372035 is the highest expiry accepted.
    // An unsigned number beyond the int64 range turns negative in the get above and is refused
    // here as well.
    if (exp_seconds <= 0 || exp_seconds >= latest) return std::unexpected(bad("expiry out of range"));
    const std::chrono::system_clock::time_point expires{std::chrono::seconds(exp_seconds)};
    if (now >= expires) return std::unexpected(bad("expired"));
    auto data = payload.find("d");
    if (data == payload.end()) return std::unexpected(bad("value carries no data"));
    return std::pair{std::move(*data), expires};
}

std::string SessionCodec::encode(const common::auth::UserClaims& claims,
                                 std::chrono::system_clock::time_point expires) const {
    // The purpose must stay the same text as in decode, or no session opens.
    return seal("session", claims, expires);
}

std::expected<Session, Error> SessionCodec::decode(std::string_view cookie,
                                                   std::chrono::system_clock::time_point now) const {
    auto opened = unseal("session", cookie, now);
    if (!opened) return std::unexpected(opened.error());
    auto claims = common::auth::user_claims_from_json(opened->first);
    if (!claims) return std::unexpected(bad("cookie carries no user"));
    return Session{std::move(*claims), opened->second};
}

}  // namespace oidc
