#include "scram.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bouncer::scram::Digest;

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The stretching is OpenSSL's PBKDF2 exactly, for keys shorter and longer than a SHA-256 block.
TEST(Scram, Pbkdf2MatchesOpenSsl) {
    const struct {
        std::string password;
        std::string salt;
        unsigned iterations;
    } cases[] = {
        {"pencil", "salt", 1},
        {"", "0123456789abcdef", 2},
        {"abcdefghijklmnopqrstuvwxyz012345", "0123456789abcdef", 4096},
        {std::string(64, 'k'), "s", 3},
        {std::string(65, 'k'), "s", 3},
        {std::string(200, 'x'), std::string(40, '\x01'), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        Digest expected{};
        const auto salt = bytes(c.salt);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.iterations), EVP_sha256(),
                                    static_cast<int>(expected.size()), expected.data()),
                  1);
        EXPECT_EQ(bouncer::scram::pbkdf2_sha256(c.password, salt, c.iterations), expected);
    }
}

TEST(Scram, VerifierFormAndTheNonAsciiCase) {
    const std::vector<unsigned char> salt(16, 0xab);
    const auto v = bouncer::scram::verifier("pencil", salt);
    ASSERT_TRUE(v);
    // "SCRAM-SHA-256$4096:<16 bytes>$<32 bytes>:<32 bytes>", base64 with padding.
    EXPECT_EQ(v->rfind("SCRAM-SHA-256$4096:q6urq6urq6urq6urq6urqw==$", 0), 0u) << *v;
    EXPECT_EQ(v->size(), std::string("SCRAM-SHA-256$4096:").size() + 24 + 1 + 44 + 1 + 44);
    EXPECT_EQ(bouncer::scram::verifier("pencil", salt), v) << "the same salt gives the same verifier";
    EXPECT_NE(bouncer::scram::verifier("pencil", std::vector<unsigned char>(16, 0xac)), v);
    EXPECT_FALSE(bouncer::scram::verifier("p\xc3\xa4ss", salt));
}

TEST(Scram, MemoAnswersOnlyForTheSamePassword) {
    bouncer::scram::Memo memo;
    EXPECT_FALSE(memo.find("soju_a", "pw"));
    memo.remember("soju_a", "pw", "V1");
    EXPECT_EQ(memo.find("soju_a", "pw"), "V1");
    EXPECT_FALSE(memo.find("soju_a", "pw2"));
    EXPECT_FALSE(memo.find("soju_b", "pw"));
    memo.remember("soju_a", "pw2", "V2");
    EXPECT_EQ(memo.find("soju_a", "pw2"), "V2");
    EXPECT_FALSE(memo.find("soju_a", "pw"));
    memo.forget("soju_a");
    EXPECT_FALSE(memo.find("soju_a", "pw2"));
}

}  // namespace
