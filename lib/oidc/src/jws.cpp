/*
 * Splits a compact JWS into its decoded header, payload and signature, and checks that signature
 * against one key through OpenSSL. Parsing proves nothing about who made a token: what parse_jws
 * returns is unverified until verify_signature succeeds on the same Jws. The two steps meet in
 * signing_input, which keeps the encoded text, because the signature covers those bytes and not
 * the decoded JSON.
 */
#include "oidc/jws.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "oidc/base64url.hpp"

namespace oidc {
namespace {

Error malformed(std::string detail) {
    return Error{ErrorKind::malformed, std::move(detail)};
}

std::expected<nlohmann::json, Error> json_part(std::string_view part, const char* what) {
    auto bytes = base64url_decode(part);
    if (!bytes) return std::unexpected(malformed(std::string(what) + " is not base64url"));
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(malformed(std::string(what) + " is not a JSON object"));
    return j;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// JWS carries ECDSA signatures as r||s; OpenSSL verifies DER.
std::optional<std::string> raw_to_der(std::string_view raw) {
    // The P-256 layout: r in bytes 0 to 31 and s in bytes 32 to 63, both big-endian.
    if (raw.size() != 64) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(p, 32, nullptr);
    BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so here they still have
        // to be freed; BN_free accepts null.
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The null output only measures. The length varies, since DER drops leading zero bytes and
    // adds one before a high first bit: 64 raw bytes give at most 72.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(len), '\0');
    // i2d_ECDSA_SIG moves the pointer past what it wrote, so it gets a separate variable to
    // advance.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
    return der;
}

bool digest_verify(EVP_PKEY* key, std::string_view data, std::string_view sig) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative value, so the result must be
    // compared with 1.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace

std::expected<Jws, Error> parse_jws(std::string_view compact) {
    if (compact.size() > kMaxTokenSize) return std::unexpected(malformed("token longer than 16 KiB"));
    const auto first = compact.find('.');
    // A missing first dot carries npos over, so one test below covers both: "a.b" stops for want
    // of a second dot, "a.b.c.d" because of a third.
    const auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
    if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
        return std::unexpected(malformed("a compact JWS has three parts"));
    Jws out;
    auto header = json_part(compact.substr(0, first), "header");
    if (!header) return std::unexpected(header.error());
    out.header = std::move(*header);
    auto alg = out.header.find("alg");
    if (alg == out.header.end() || !alg->is_string())
        return std::unexpected(malformed("header has no string \"alg\""));
    out.alg = alg->get<std::string>();
    if (auto kid = out.header.find("kid"); kid != out.header.end()) {
        if (!kid->is_string()) return std::unexpected(malformed("header \"kid\" is not a string"));
        out.kid = kid->get<std::string>();
    }
    if (out.header.contains("crit"))
        return std::unexpected(malformed("critical header extensions are not supported"));
    // With "aaa.bb.c", first is 3 and second is 6, so the payload is the 2 characters from index
    // 4.
    auto payload = json_part(compact.substr(first + 1, second - first - 1), "payload");
    if (!payload) return std::unexpected(payload.error());
    out.payload = std::move(*payload);
    auto signature = base64url_decode(compact.substr(second + 1));
    if (!signature) return std::unexpected(malformed("signature is not base64url"));
    out.signature = std::move(*signature);
    out.signing_input = std::string(compact.substr(0, second));
    return out;
}

std::expected<void, Error> verify_signature(const Jws& jws, const Jwk& key) {
    const auto type = key_type_for(jws.alg);
    if (!type) return std::unexpected(Error{ErrorKind::unsupported_algorithm, "alg \"" + jws.alg + "\""});
    // The alg comes from the token's own header, so it must agree with the key's type before the
    // check goes on.
    if (*type != key.type)
        return std::unexpected(Error{ErrorKind::bad_key, "key type does not fit alg " + jws.alg});
    bool ok = false;
    if (key.type == KeyType::ec_p256) {
        auto der = raw_to_der(jws.signature);
        ok = der && digest_verify(key.key.get(), jws.signing_input, *der);
    } else {
        ok = digest_verify(key.key.get(), jws.signing_input, jws.signature);
    }
    if (!ok) return std::unexpected(Error{ErrorKind::bad_signature, "signature does not verify"});
    return {};
}

}  // namespace oidc
