// The low-level SHA-256 interface is deprecated in OpenSSL 3 but kept; the EVP layer would copy
// a whole digest context (and take its locks) on each of the rounds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace bouncer::scram {

namespace {

// The inner and outer HMAC-SHA-256 states of one key, after its padded key block.
struct HmacKey {
    SHA256_CTX inner;
    SHA256_CTX outer;

    explicit HmacKey(std::string_view key) {
        unsigned char block[SHA256_CBLOCK] = {};
        if (key.size() > SHA256_CBLOCK) {
            SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
        } else {
            std::memcpy(block, key.data(), key.size());
        }
        unsigned char pad[SHA256_CBLOCK];
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
        SHA256_Init(&inner);
        SHA256_Update(&inner, pad, sizeof pad);
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
        SHA256_Init(&outer);
        SHA256_Update(&outer, pad, sizeof pad);
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~HmacKey() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    // HMAC of the concatenation of `parts`.
    Digest mac(std::initializer_list<std::span<const unsigned char>> parts) const {
        Digest out;
        SHA256_CTX c = inner;
        for (auto p : parts) SHA256_Update(&c, p.data(), p.size());
        SHA256_Final(out.data(), &c);
        c = outer;
        SHA256_Update(&c, out.data(), out.size());
        SHA256_Final(out.data(), &c);
        OPENSSL_cleanse(&c, sizeof c);
        return out;
    }
};

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string base64(std::span<const unsigned char> data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Digest digest_of(std::string_view password) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
    return d;
}

}  // namespace

Digest pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt, unsigned iterations) {
    const HmacKey key(password);
    static constexpr unsigned char FIRST_BLOCK[4] = {0, 0, 0, 1};
    Digest u = key.mac({salt, FIRST_BLOCK});
    Digest result = u;
    // The rounds, written out: each is two compressions, and anything more per round shows.
    SHA256_CTX c;
    for (unsigned i = 1; i < iterations; ++i) {
        c = key.inner;
        SHA256_Update(&c, u.data(), u.size());
        SHA256_Final(u.data(), &c);
        c = key.outer;
        SHA256_Update(&c, u.data(), u.size());
        SHA256_Final(u.data(), &c);
        for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
    }
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(u.data(), u.size());
    return result;
}

std::optional<std::string> verifier(std::string_view password, std::span<const unsigned char> salt,
                                    unsigned iterations) {
    if (std::any_of(password.begin(), password.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    Digest salted = pbkdf2_sha256(password, salt, iterations);
    const HmacKey key(std::string_view(reinterpret_cast<const char*>(salted.data()), salted.size()));
    OPENSSL_cleanse(salted.data(), salted.size());
    Digest client_key = key.mac({bytes("Client Key")});
    Digest stored_key;
    SHA256(client_key.data(), client_key.size(), stored_key.data());
    OPENSSL_cleanse(client_key.data(), client_key.size());
    const Digest server_key = key.mac({bytes("Server Key")});
    return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + base64(salt) + "$" + base64(stored_key) + ":" +
           base64(server_key);
}

std::optional<std::string> Memo::find(std::string_view role, std::string_view password) const {
    const Digest d = digest_of(password);
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(role));
    if (it == entries_.end() || CRYPTO_memcmp(it->second.password_digest.data(), d.data(), d.size()) != 0)
        return std::nullopt;
    return it->second.verifier;
}

void Memo::remember(std::string_view role, std::string_view password, std::string verifier) {
    Entry entry{digest_of(password), std::move(verifier)};
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= MAX_ENTRIES && !entries_.contains(std::string(role))) entries_.clear();
    entries_.insert_or_assign(std::string(role), std::move(entry));
}

void Memo::forget(std::string_view role) {
    const std::lock_guard lock(mutex_);
    entries_.erase(std::string(role));
}

Memo& memo() {
    static Memo instance;
    return instance;
}

}  // namespace bouncer::scram
