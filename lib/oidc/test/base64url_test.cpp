/*
 * Checks the base64url codec against fixed vectors and malformed input, and the PKCE helpers
 * against the RFC 7636 example and 50 fresh pairs. The decoder is held to be strict: input that
 * merely resembles base64url has to be refused rather than repaired.
 */
#include "oidc/base64url.hpp"

#include <gtest/gtest.h>

#include <set>

#include "oidc/pkce.hpp"

namespace {

TEST(Base64url, EncodesAndDecodesRfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // RFC 4648 section 10, without padding, plus bytes that use the url-safe characters.
    const Case cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
    // The last case by hand: fb ff bf is 111110 111111 111110 111111 in groups of six bits, that
    // is 62 63 62 63, or "-_-_".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(oidc::base64url_encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(oidc::base64url_decode(c.encoded), std::optional<std::string>(c.plain));
    }
}

TEST(Base64url, RefusesWhatIsNotStrictBase64url) {
    const char* cases[] = {
        "Zg==",    // padding
        "Zm9v+g",  // standard alphabet
        "Zm9v/g",  //
        "Zm 9v",   // whitespace
        "Z",       // impossible length
        "Zh",      // non-zero unused bits ("Zg" is the one encoding of "f")
        "Zm9\n",   //
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(oidc::base64url_decode(text));
    }
}

TEST(Pkce, MatchesRfc7636Example) {
    // RFC 7636 appendix B.
    EXPECT_EQ(oidc::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshVerifiersAreDistinctAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // The verifier comes from 32 random bytes, which are 256 bits; at 6 bits a character that
        // takes 43.
        auto p = oidc::make_pkce();
        ASSERT_TRUE(p);
        // RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~].
        EXPECT_EQ(p->verifier.size(), 43u);
        EXPECT_EQ(p->verifier.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
        EXPECT_EQ(p->challenge, oidc::pkce_challenge(p->verifier));
        // insert reports false for a verifier seen before, so a repeat fails here.
        EXPECT_TRUE(seen.insert(p->verifier).second);
    }
    auto state = oidc::random_token(16);
    ASSERT_TRUE(state);
    // Tokens are returned encoded, so the length asked for shows only after decoding; the text
    // itself has 22 characters.
    EXPECT_EQ(oidc::base64url_decode(*state)->size(), 16u);
}

}  // namespace
