/*
 * Generates RSA or P-256 keys, publishes their public halves as JWK and JWKS JSON, and signs
 * claims into compact JWTs with them. The key type fixed at creation selects both the algorithm
 * name and the signature layout, so the published key and the tokens agree unless a caller
 * overrides the header. Free functions build an unsigned token and a default claim set. OpenSSL
 * failures that are detected surface as std::runtime_error.
 */
#include "oidc/testing/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "oidc/base64url.hpp"

namespace oidc::testing {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Big-endian bytes of one key number. With `pad` 0 the length is minimal, so an exponent of 65537
// gives the 3 bytes 01 00 01; otherwise the value is left-padded with zeros to `pad` bytes.
std::string bn_param(EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* raw = nullptr;
    // A null `raw` makes OpenSSL allocate the BIGNUM, which is then ours to free.
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        throw std::runtime_error(std::string("no key param ") + name);
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    const int len = pad ? pad : BN_num_bytes(bn.get());
    std::string out(static_cast<std::size_t>(len), '\0');
    BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len);
    return out;
}

}  // namespace

SigningKey SigningKey::rsa(std::string kid, int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key) throw std::runtime_error("rsa key generation failed");
    return SigningKey(std::move(kid), KeyType::rsa, PKey(key, PKeyFree{}));
}

SigningKey SigningKey::ec(std::string kid) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("ec key generation failed");
    return SigningKey(std::move(kid), KeyType::ec_p256, PKey(key, PKeyFree{}));
}

std::string SigningKey::alg() const {
    return type_ == KeyType::rsa ? "RS256" : "ES256";
}

nlohmann::json SigningKey::public_jwk() const {
    nlohmann::json jwk = {{"kid", kid_}, {"alg", alg()}, {"use", "sig"}};
    if (type_ == KeyType::rsa) {
        jwk["kty"] = "RSA";
        jwk["n"] = base64url_encode(bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N));
        jwk["e"] = base64url_encode(bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E));
    } else {
        jwk["kty"] = "EC";
        jwk["crv"] = "P-256";
        // Coordinates have a fixed width of 32 bytes on P-256; the minimal form would drop leading
        // zero bytes.
        jwk["x"] = base64url_encode(bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
        jwk["y"] = base64url_encode(bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return jwk;
}

std::string SigningKey::sign(const nlohmann::json& claims, const nlohmann::json& header) const {
    nlohmann::json h = {{"alg", alg()}, {"typ", "JWT"}, {"kid", kid_}};
    // Caller entries override the defaults and a null removes one, so {"kid": null} yields a token
    // without `kid`. Overriding `alg` changes only the header text: the signature still follows
    // the key type.
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it->is_null())
            h.erase(it.key());
        else
            h[it.key()] = *it;
    }
    const std::string input = base64url_encode(h.dump()) + "." + base64url_encode(claims.dump());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // The call with a null output buffer only reports the largest possible signature size; the
    // second one signs and sets the actual length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        throw std::runtime_error("signing failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        throw std::runtime_error("signing failed");
    // A DER-encoded ECDSA signature varies in length and can be shorter than the reported maximum.
    sig.resize(len);
    // JWS wants r and s as two 32-byte halves, not DER. An r of 31 bytes gets one zero in front,
    // so s still starts at offset 32.
    if (type_ == KeyType::ec_p256) {
        // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        std::unique_ptr<ECDSA_SIG, SigFree> der(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
        if (!der) throw std::runtime_error("ecdsa signature unreadable");
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(der.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(der.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        sig = std::move(raw);
    }
    return input + "." + base64url_encode(sig);
}

// The pointers are borrowed and must not be null; an empty list gives {"keys": []}.
nlohmann::json jwks(const std::vector<const SigningKey*>& keys) {
    nlohmann::json out = {{"keys", nlohmann::json::array()}};
    for (const auto* k : keys) out["keys"].push_back(k->public_jwk());
    return out;
}

// The trailing dot leaves an empty third segment where the signature would be.
std::string unsigned_token(const nlohmann::json& claims) {
    return base64url_encode(nlohmann::json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
           base64url_encode(claims.dump()) + ".";
}

nlohmann::json valid_claims(const std::string& issuer, const std::string& client_id,
                            std::chrono::system_clock::time_point now) {
    // Fractions of a second are dropped: 1000.9 s gives `iat` 1000 and `exp` 4600.
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return {{"iss", issuer}, {"aud", client_id}, {"sub", "user-1"}, {"iat", t}, {"exp", t + 3600}};
}

}  // namespace oidc::testing
