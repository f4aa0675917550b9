#include "kube_local/protobuf.hpp"

#include <gtest/gtest.h>

namespace kube_local::test {
namespace {

using nlohmann::json;

// A length-delimited field (wire type 2) and a varint field (wire type 0).
std::string field(unsigned number, std::string_view bytes) {
    std::string out;
    append_protobuf_field(out, number, bytes);
    return out;
}
std::string varint_field(unsigned number, unsigned value) {
    return std::string(1, static_cast<char>(number << 3)) + static_cast<char>(value);
}
std::string envelope(std::string_view kind, std::string_view raw, std::string_view api_version = "v1") {
    return std::string("k8s\0", 4) + field(1, field(1, api_version) + field(2, kind)) + field(2, raw);
}
std::string entry(std::string_view key, std::string_view value) { return field(1, key) + field(2, value); }

// What kubectl 1.32 sends for `kubectl create secret generic sx --from-literal=password='p"w'`:
// every string of ObjectMeta present and empty.
const std::string KUBECTL_SECRET(
    "\x6b\x38\x73\x00\x0a\x0c\x0a\x02\x76\x31\x12\x06\x53\x65\x63\x72\x65\x74\x12\x27\x0a\x12\x0a\x02\x73\x78"
    "\x12\x00\x1a\x00\x22\x00\x2a\x00\x32\x00\x38\x00\x42\x00\x12\x0f\x0a\x08\x70\x61\x73\x73\x77\x6f\x72\x64"
    "\x12\x03\x70\x22\x77\x1a\x00\x1a\x00\x22\x00",
    63);

TEST(Protobuf, ReadsTheObjectsKubectlCreates) {
    struct Case {
        const char* what;
        std::string body;
        json object;
    };
    const std::string meta = field(1, "n") + field(3, "ns") + field(11, entry("app", "x")) +
                             field(12, entry("note", "é")) + field(14, "example.com/hold") + field(5, "uid-ignored");
    const std::vector<Case> cases = {
        {"a Secret as kubectl sends it", KUBECTL_SECRET,
         {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "sx"}}}, {"data", {{"password", "cCJ3"}}}}},
        {"a Namespace: its finalizers kept, its status left to the server",
         envelope("Namespace", field(1, field(1, "team")) + field(2, field(1, "kubernetes")) + field(3, field(1, "Gone"))),
         {{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", "team"}}},
          {"spec", {{"finalizers", {"kubernetes"}}}}}},
        {"a Secret with every field read",
         envelope("Secret", field(1, meta) + field(2, entry("bin", std::string("\0\xff", 2))) +
                                field(3, "kubernetes.io/tls") + field(4, entry("text", "plain")) + varint_field(5, 1)),
         {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", "n"},
            {"namespace", "ns"},
            {"labels", {{"app", "x"}}},
            {"annotations", {{"note", "é"}}},
            {"finalizers", {"example.com/hold"}}}},
          {"data", {{"bin", "AP8="}}},
          {"type", "kubernetes.io/tls"},
          {"stringData", {{"text", "plain"}}},
          {"immutable", true}}},
        {"a ConfigMap with text and bytes",
         envelope("ConfigMap", field(1, field(1, "c")) + field(2, entry("a", "1")) + field(2, entry("b", "2")) +
                                   field(3, entry("raw", "\x01")) + varint_field(4, 0)),
         {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "c"}}},
          {"data", {{"a", "1"}, {"b", "2"}}},
          {"binaryData", {{"raw", "AQ=="}}}}},
    };
    for (const auto& c : cases) {
        auto got = object_from_protobuf(c.body);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.object) << c.what << "\n  got " << got->dump();
    }

    // A length of 128 or more takes a varint of several bytes: 300 is 0xac 0x02.
    const std::string long_value(300, 'x');
    EXPECT_EQ(field(2, long_value).substr(0, 3), "\x12\xac\x02");
    auto long_map = object_from_protobuf(envelope("ConfigMap", field(1, field(1, "c")) + field(2, entry("k", long_value))));
    ASSERT_TRUE(long_map) << long_map.error();
    EXPECT_EQ((*long_map)["data"]["k"], long_value);
}

TEST(Protobuf, RefusesWhatItCannotReadWhole) {
    struct Case {
        const char* what;
        std::string body;
        const char* error;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"no envelope", "{\"kind\":\"Secret\"}", "magic"},
        {"a kind it does not read", envelope("Deployment", field(1, field(1, "d")), "apps/v1"),
         "not apps/v1 Deployment"},
        {"an envelope without the object", std::string("k8s\0", 4) + field(1, field(1, "v1") + field(2, "Secret")),
         "holds no object"},
        {"an encoded object", std::string("k8s\0", 4) + field(1, field(1, "v1") + field(2, "Secret")) + field(2, "") +
                                  field(3, "gzip"),
         "Unknown field 3"},
        {"a field it does not know, set", envelope("ConfigMap", field(1, field(1, "c")) + field(9, "x")),
         "ConfigMap field 9"},
        {"owner references, which it does not read",
         envelope("Secret", field(1, field(1, "s") + field(13, field(1, "x")))), "ObjectMeta field 13"},
        {"a length past the end", envelope("Secret", std::string("\x0a\x40", 2) + "short"), "past the end"},
        {"a varint cut short", envelope("Secret", std::string("\x28\x80", 2)), "cut short"},
        {"a fixed-width value", envelope("Secret", std::string("\x29", 1) + std::string(8, '\0')), "wire type 1"},
        {"a string where a flag belongs", envelope("Secret", field(5, "yes")), "not a varint"},
        {"a flag where a name belongs", envelope("Secret", field(1, varint_field(1, 1))), "not a length-delimited"},
        // Text that is not UTF-8 cannot go into the object's JSON (it once made the answer a 500).
        {"a name that is not UTF-8", envelope("Secret", field(1, field(1, "a\xa7"))), "ObjectMeta.name holds text that is not UTF-8"},
        {"a label key cut inside a character", envelope("Secret", field(1, field(11, entry("\xc3", "v")))),
         "ObjectMeta.labels holds text"},
        {"an annotation of a surrogate", envelope("Secret", field(1, field(12, entry("k", "\xed\xa0\x80")))),
         "ObjectMeta.annotations holds text"},
        {"an overlong slash in a finalizer", envelope("Secret", field(1, field(14, "a\xc0\xaf" "b"))),
         "ObjectMeta.finalizers holds text"},
        {"stringData past Unicode", envelope("Secret", field(4, entry("k", "\xf4\x90\x80\x80"))),
         "Secret.stringData holds text"},
        {"a kind that is not UTF-8", envelope("Secr\xff" "et", field(1, field(1, "s"))), "TypeMeta holds text"},
    };
    for (const auto& c : cases) {
        auto got = object_from_protobuf(c.body);
        ASSERT_FALSE(got) << c.what << ": read as " << got->dump();
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
    }
    // Every shorter piece of a real body, and the body with any one byte changed, is read or
    // refused without reading past its end (the sanitizer build checks that).
    // What is read can be written as JSON.
    for (std::size_t n = 0; n < KUBECTL_SECRET.size(); ++n) {
        if (auto got = object_from_protobuf(KUBECTL_SECRET.substr(0, n))) {
            EXPECT_NO_THROW((void)got->dump()) << n;
        }
    }
    for (std::size_t i = 4; i < KUBECTL_SECRET.size(); ++i) {
        for (unsigned char b : {0x00, 0x0a, 0x12, 0x7f, 0x80, 0xc3, 0xff}) {
            std::string changed = KUBECTL_SECRET;
            changed[i] = static_cast<char>(b);
            if (auto got = object_from_protobuf(changed)) {
                EXPECT_NO_THROW((void)got->dump()) << i << " " << int(b);
            }
        }
    }
    // Characters of every length are read.
    auto wide = object_from_protobuf(envelope("ConfigMap", field(1, field(1, "c")) + field(2, entry("k", "é€😀"))));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ((*wide)["data"]["k"], "é€😀");
}

}  // namespace
}  // namespace kube_local::test
