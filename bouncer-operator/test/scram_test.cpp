/*
 * Checks password stretching against OpenSSL, singly and in batches, then the verifier text and
 * the memo of earlier results. Expected digests are computed by OpenSSL at run time from the same
 * inputs, so new cases need no precomputed values. The batch test first builds its cases, then
 * runs selections of them through the default choice and through each kernel listed for this CPU.
 */
#include "scram.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bouncer::scram::Digest;

// A literal argument ends at its first zero byte; a salt containing one has to come in as a
// std::string.
std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The stretching is OpenSSL's PBKDF2 exactly, for keys shorter and longer than a SHA-256 block.
TEST(Scram, Pbkdf2MatchesOpenSsl) {
    // HMAC uses a key of up to 64 bytes as it is and hashes a longer one first, hence the lengths
    // 64 and 65.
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
        // The password lengths all differ, so the number identifies the failing case.
        SCOPED_TRACE(c.password.size());
        Digest expected{};
        const auto salt = bytes(c.salt);
        // OpenSSL returns 1 on success. Going on after a failure would compare against a digest
        // that is not a reference.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.iterations), EVP_sha256(),
                                    static_cast<int>(expected.size()), expected.data()),
                  1);
        EXPECT_EQ(bouncer::scram::pbkdf2_sha256(c.password, salt, c.iterations), expected);
    }
}

// Every kernel this CPU has gives OpenSSL's bytes, whatever the mix of key lengths (keys longer
// than a block are hashed first), salts and iteration counts in one batch, and however full the
// lanes are (one short of a full set, full, one over).
TEST(Scram, EveryKernelMatchesOpenSslInBatches) {
    struct Case {
        std::string password;
        std::vector<unsigned char> salt;
        unsigned iterations;
        Digest expected;
    };
    std::vector<Case> cases;
    const std::vector<std::vector<unsigned char>> salts = {bytes("0123456789abcdef"), bytes(""), bytes(std::string(70, '\xfe'))};
    // Eight lengths times three iteration counts make 24 cases, with the iteration count changing
    // fastest.
    for (std::size_t length : {0, 1, 31, 32, 63, 64, 65, 100}) {
        for (unsigned iterations : {1u, 2u, 4096u}) {
            std::string password(length, '\0');
            // Yields printable ASCII from '!' to 'z'. The length shifts the pattern: a 31-byte
            // password starts with '@' (33 + 31 = 64).
            for (std::size_t i = 0; i < length; ++i) password[i] = static_cast<char>('!' + (i * 7 + length) % 90);
            // The sum picks the salt, so it varies within one length: 64 + 2 = 66 gives index 0,
            // 64 + 1 = 65 gives index 2.
            Case c{password, salts[(length + iterations) % salts.size()], iterations, {}};
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()), c.salt.data(),
                                        static_cast<int>(c.salt.size()), static_cast<int>(c.iterations),
                                        EVP_sha256(), static_cast<int>(c.expected.size()), c.expected.data()),
                      1);
            cases.push_back(std::move(c));
        }
    }
    // The empty entry passes no kernel and leaves the choice to the library; the trace calls it
    // "chosen".
    std::vector<std::optional<bouncer::scram::Kernel>> kernels = {std::nullopt};
    for (auto k : bouncer::scram::kernels()) kernels.emplace_back(k);
    for (const auto& kernel : kernels) {
        for (std::size_t size : {1, 2, 15, 16, 17}) {
            SCOPED_TRACE(std::string(kernel ? bouncer::scram::kernel_name(*kernel) : "chosen") + " batch of " +
                         std::to_string(size));
            std::vector<bouncer::scram::Stretch> batch;
            // These pointers stay valid because cases no longer grows.
            std::vector<const Case*> picked;
            // 5 and 24 share no factor, so the picks of a batch, 17 at most, are all different.
            // Size 2 takes indexes 2 and 7: length 0 with 4096 iterations, and length 31 with 2.
            for (std::size_t i = 0; i < size; ++i) {
                // Steps of 5 through the 24 cases: lengths and iteration counts mixed in each batch.
                const Case& c = cases[(size + 5 * i) % cases.size()];
                batch.push_back({c.password, c.salt, c.iterations});
                picked.push_back(&c);
            }
            std::vector<Digest> out(size);
            bouncer::scram::pbkdf2_sha256_many(batch, out, kernel);
            for (std::size_t i = 0; i < size; ++i) {
                // Results must come back in the order of the stretches, even though their
                // iteration counts differ.
                EXPECT_EQ(out[i], picked[i]->expected)
                    << "stretch " << i << ": length " << picked[i]->password.size() << ", "
                    << picked[i]->iterations << " iterations";
            }
        }
    }
}

TEST(Scram, KernelsStartWithScalar) {
    const auto& k = bouncer::scram::kernels();
    // front() and back() need a non-empty list, so the test ends here otherwise.
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(k.front(), bouncer::scram::Kernel::scalar);
    // The last kernel is checked only on a CPU with AVX-512F.
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(k.back(), bouncer::scram::Kernel::avx512);
    }
}

TEST(Scram, VerifierFormAndTheNonAsciiCase) {
    const std::vector<unsigned char> salt(16, 0xab);
    const auto v = bouncer::scram::verifier("pencil", salt);
    ASSERT_TRUE(v);
    // "SCRAM-SHA-256$4096:<16 bytes>$<32 bytes>:<32 bytes>", base64 with padding.
    EXPECT_EQ(v->rfind("SCRAM-SHA-256$4096:q6urq6urq6urq6urq6urqw==$", 0), 0u) << *v;
    // Padded base64 turns 16 bytes into 24 characters and 32 bytes into 44, so the whole text is
    // 133 characters long.
    EXPECT_EQ(v->size(), std::string("SCRAM-SHA-256$4096:").size() + 24 + 1 + 44 + 1 + 44);
    EXPECT_EQ(bouncer::scram::verifier("pencil", salt), v) << "the same salt gives the same verifier";
    EXPECT_NE(bouncer::scram::verifier("pencil", std::vector<unsigned char>(16, 0xac)), v);
    EXPECT_FALSE(bouncer::scram::verifier("p\xc3\xa4ss", salt));
}

// A lookup has to match both the name and the password, and a name holds one password at a time:
// remembering "pw2" must make "pw" miss.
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
    // Forgetting takes only the name, whatever password was remembered under it.
    memo.forget("soju_a");
    EXPECT_FALSE(memo.find("soju_a", "pw2"));
}

}  // namespace
