/*
 * Checks that the text an ApiError gives for its status parses back to the JSON the same error
 * gives as a value, also for messages that hold quotes, backslashes, newlines or bytes that are
 * not UTF-8.
 */
#include "kube_local/api_error.hpp"

#include <gtest/gtest.h>

namespace kube_local {
namespace {

using nlohmann::json;

TEST(ApiError, StatusTextIsTheStatusWrittenOut) {
    ApiError throttled = generic(429, "TooManyRequests", "slow down");
    throttled.details = {{"retryAfterSeconds", 1}};
    const ApiError errors[] = {
        not_found("apps", "deployments", "web"),
        not_served(),  // no details
        invalid("", "ConfigMap", "c",
                json::array({field_cause("FieldValueInvalid", "data[k]", "Invalid value: \"a\\tb\": not \"this\"")})),
        conflict("", "configmaps", "c", "the object has been modified"),
        bad_request("a \"quoted\" text with a \\ and a newline\n"),
        throttled,
    };
    for (const auto& e : errors) {
        const std::string text = e.status_text();
        const json read = json::parse(text, nullptr, false);
        EXPECT_EQ(read, e.status()) << text;
        // nlohmann writes members sorted and without spaces, so this catches a difference in order
        // or spacing that the comparison of parsed values lets through.
        EXPECT_EQ(text, read.dump()) << "compact, members sorted";
    }
    // Bytes that are not UTF-8 (a name from the path can hold them) are replaced, not thrown on.
    const std::string text = not_found("", "configmaps", "bad\xff").status_text();
    const json read = json::parse(text, nullptr, false);
    ASSERT_FALSE(read.is_discarded()) << text;
    EXPECT_EQ(read["message"], "configmaps \"bad\xEF\xBF\xBD\" not found");
}

}  // namespace
}  // namespace kube_local
