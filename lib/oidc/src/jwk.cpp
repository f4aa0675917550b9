/*
 * Turns a provider's JWKS document into OpenSSL public keys and picks those that fit a token's
 * header. Each entry goes from `parse_jwks` through `parse_jwk` to the RSA or EC builder, which
 * decodes the base64url numbers and hands them to `from_params` for construction and checking.
 * Entries that fail are left out of the set. Lookup then filters by key id, key type and
 * algorithm.
 */
#include "oidc/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "oidc/base64url.hpp"

namespace oidc {
namespace {

// The deleters here let `unique_ptr` release OpenSSL objects on every early return.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Error bad_key(std::string detail) {
    return Error{ErrorKind::bad_key, std::move(detail)};
}

// An empty value counts as undecodable, so callers receive at least one byte.
std::expected<std::string, Error> member_bytes(const nlohmann::json& jwk, const char* name) {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string())
        return std::unexpected(bad_key(std::string("missing \"") + name + "\""));
    auto bytes = base64url_decode(it->get_ref<const std::string&>());
    if (!bytes || bytes->empty())
        return std::unexpected(bad_key(std::string("\"") + name + "\" is not base64url"));
    return *bytes;
}

std::expected<PKey, Error> from_params(const char* type, OSSL_PARAM* params) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    // Stays null unless OpenSSL builds a key, so the failure return below has nothing to free.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return std::unexpected(bad_key(std::string("openssl rejected the ") + type + " key"));
    // Ownership is taken before the check, so a key that fails it is freed on return.
    PKey key(raw, PKeyFree{});
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    // Building a key does not prove its numbers make sense; this asks OpenSSL to validate the
    // public part, for instance that an EC point lies on its curve.
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return std::unexpected(bad_key(std::string("the ") + type + " public key does not check out"));
    return key;
}

std::expected<PKey, Error> rsa_key(const nlohmann::json& jwk) {
    auto n = member_bytes(jwk, "n");
    if (!n) return std::unexpected(n.error());
    auto e = member_bytes(jwk, "e");
    if (!e) return std::unexpected(e.error());
    std::unique_ptr<BIGNUM, BnFree> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    if (!bn_n || !bn_e) return std::unexpected(bad_key("rsa numbers unreadable"));
    // Counts significant bits, not bytes: 256 bytes starting with 0x7f make 2047 bits and are
    // refused, and leading zero bytes do not help.
    if (BN_num_bits(bn_n.get()) < 2048) return std::unexpected(bad_key("rsa modulus shorter than 2048 bits"));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    // The builder refers to the BIGNUMs until `OSSL_PARAM_BLD_to_param` copies them, so both must
    // outlive that call.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return std::unexpected(bad_key("rsa parameters"));
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return std::unexpected(bad_key("rsa parameters"));
    return from_params("RSA", params.get());
}

std::expected<PKey, Error> ec_key(const nlohmann::json& jwk) {
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string() || crv->get_ref<const std::string&>() != "P-256")
        return std::unexpected(bad_key("only the P-256 curve is supported"));
    auto x = member_bytes(jwk, "x");
    if (!x) return std::unexpected(x.error());
    auto y = member_bytes(jwk, "y");
    if (!y) return std::unexpected(y.error());
    // Exact lengths matter because the point is a plain concatenation: a coordinate with its
    // leading zero byte stripped would shift the boundary between x and y.
    if (x->size() != 32 || y->size() != 32)
        return std::unexpected(bad_key("P-256 coordinates must be 32 bytes"));
    // One marker byte and two coordinates, 65 bytes in all. Zero bytes inside are kept, since the
    // length comes from `size()`.
    std::string point = "\x04" + *x + *y;  // uncompressed SEC1 point
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    // The 0 after the group name has OpenSSL measure that string itself, whereas the binary point
    // needs its length given. `point` must stay alive until the parameters are made.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return std::unexpected(bad_key("ec parameters"));
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return std::unexpected(bad_key("ec parameters"));
    return from_params("EC", params.get());
}

// Absent, wrongly typed and empty members all come back as "", which the code below treats as not
// stated.
std::string string_member(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void PKeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

// This mapping is also the list of algorithms that `candidates` can serve; any other name, "none"
// included, has no key type and so finds no key.
std::optional<KeyType> key_type_for(std::string_view alg) {
    if (alg == "RS256") return KeyType::rsa;
    if (alg == "ES256") return KeyType::ec_p256;
    return std::nullopt;
}

std::expected<Jwk, Error> parse_jwk(const nlohmann::json& jwk) {
    if (!jwk.is_object()) return std::unexpected(Error{ErrorKind::malformed, "a JWK must be an object"});
    const auto kty = string_member(jwk, "kty");
    Jwk out;
    out.kid = string_member(jwk, "kid");
    out.alg = string_member(jwk, "alg");
    // Starts out as the error, so a `kty` that neither branch handles is reported without a branch
    // of its own.
    std::expected<PKey, Error> key = std::unexpected(bad_key("unsupported key type \"" + kty + "\""));
    if (kty == "RSA") {
        out.type = KeyType::rsa;
        key = rsa_key(jwk);
    } else if (kty == "EC") {
        out.type = KeyType::ec_p256;
        key = ec_key(jwk);
    }
    if (!key) return std::unexpected(key.error());
    out.key = std::move(*key);
    return out;
}

std::expected<Jwks, Error> parse_jwks(std::string_view document) {
    auto j = nlohmann::json::parse(document, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(Error{ErrorKind::malformed, "JWKS is not a JSON object"});
    auto keys = j.find("keys");
    if (keys == j.end() || !keys->is_array())
        return std::unexpected(Error{ErrorKind::malformed, "JWKS has no \"keys\" array"});
    Jwks out;
    for (const auto& entry : *keys) {
        if (!entry.is_object()) continue;
        const auto use = string_member(entry, "use");
        // A key that states no use is accepted; one meant for anything other than signatures, such
        // as "enc", is skipped.
        if (!use.empty() && use != "sig") continue;
        // An unusable key is dropped quietly so that one unsupported entry does not cost the
        // others. The result may therefore be an empty set, which still counts as success.
        if (auto key = parse_jwk(entry)) out.keys.push_back(std::move(*key));
    }
    return out;
}

// The pointers refer into `keys`, so they hold only while this set is alive and unchanged.
std::vector<const Jwk*> Jwks::candidates(std::string_view kid, std::string_view alg) const {
    std::vector<const Jwk*> out;
    const auto type = key_type_for(alg);
    if (!type) return out;
    for (const auto& k : keys) {
        // A token without a key id matches by type and algorithm alone, so with two RSA keys and
        // "RS256" both are returned.
        if (!kid.empty() && k.kid != kid) continue;
        // Keeps a token from pairing its algorithm with the wrong kind of key, even where the key
        // id matches.
        if (k.type != *type) continue;
        // The key's own algorithm is binding when stated; a key without one serves whatever its
        // type allows.
        if (!k.alg.empty() && k.alg != alg) continue;
        out.push_back(&k);
    }
    return out;
}

// Looks at the id alone, so it can be true while `candidates` is empty because the type or
// algorithm differs. An empty `kid` matches keys that came without one.
bool Jwks::has_kid(std::string_view kid) const {
    for (const auto& k : keys)
        if (k.kid == kid) return true;
    return false;
}

}  // namespace oidc
