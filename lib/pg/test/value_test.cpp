#include "pg/value.hpp"

#include <gtest/gtest.h>

#include "pg/result.hpp"

namespace {

using Items = std::vector<std::optional<std::string>>;

pg::Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return pg::Timestamp(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) +
                         seconds(s) + microseconds(us));
}

TEST(Array, ParsesWhatTheServerWrites) {
    struct Case {
        const char* name;
        std::string_view text;
        Items items;
    };
    const Case cases[] = {
        {"empty", "{}", {}},
        {"plain", "{a,b,c}", {"a", "b", "c"}},
        {"null and quoted NULL", R"({NULL,"NULL",null})", {std::nullopt, "NULL", std::nullopt}},
        {"quotes and backslashes", R"({"a\"b","c\\d","e,f","{g}"})", {"a\"b", "c\\d", "e,f", "{g}"}},
        {"empty string element", R"({"",x})", {"", "x"}},
        {"spaces kept inside quotes", R"({" a ",b c})", {" a ", "b c"}},
        {"spaces around unquoted trimmed", "{ a , b }", {"a", "b"}},
        {"escaped NULL is text", R"({\NULL})", {"NULL"}},
        {"bounds decoration", "[0:1]={x,y}", {"x", "y"}},
        {"utf-8", "{ünï,çødé}", {"ünï", "çødé"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pg::parse_array(c.text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.items);
    }
}

TEST(Array, RejectsMalformedAndNestedArrays) {
    const std::string_view bad[] = {"",     "a,b",      "{a,b",   "{\"a}", "{a,,b}", "{{a},{b}}",
                                    "{a}x", "[1:2]{a}", "{a\"b}", "{a\\",  "{,}"};
    for (auto text : bad) {
        auto got = pg::parse_array(text);
        EXPECT_FALSE(got) << "accepted: " << text;
        if (!got) {
            EXPECT_NE(got.error().find("array"), std::string::npos);
        }
    }
}

TEST(Array, FormatQuotesEveryElementAndParsesBack) {
    const std::vector<std::string> items = {"", "NULL", "a\"b", "c\\d", "e,f", "{g}", " h "};
    const auto text = pg::format_array(items);
    EXPECT_EQ(text, R"({"","NULL","a\"b","c\\d","e,f","{g}"," h "})");
    auto back = pg::parse_array(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ((*back)[i], items[i]);
}

TEST(Timestamp, ParsesOffsetsToUtc) {
    struct Case {
        const char* name;
        std::string_view text;
        pg::Timestamp expected;
    };
    const Case cases[] = {
        {"utc", "2024-05-06 07:08:09+00", utc(2024, 5, 6, 7, 8, 9)},
        {"micros", "2024-05-06 07:08:09.123456+00", utc(2024, 5, 6, 7, 8, 9, 123456)},
        {"short fraction", "2024-05-06 07:08:09.5+00", utc(2024, 5, 6, 7, 8, 9, 500000)},
        {"positive half hour", "2024-01-01 05:00:00+05:30", utc(2023, 12, 31, 23, 30, 0)},
        {"negative", "2024-02-28 22:00:00-03", utc(2024, 2, 29, 1, 0, 0)},
        {"seconds offset", "1900-01-01 00:19:32+00:19:32", utc(1900, 1, 1, 0, 0, 0)},
        {"no offset is utc", "2024-05-06 07:08:09", utc(2024, 5, 6, 7, 8, 9)},
        {"iso T and Z", "2024-05-06T07:08:09Z", utc(2024, 5, 6, 7, 8, 9)},
        {"five digit year", "10000-01-01 00:00:00+00", utc(10000, 1, 1, 0, 0, 0)},
        {"leap day, last micro", "2024-02-29 23:59:59.999999+00", utc(2024, 2, 29, 23, 59, 59, 999999)},
        {"leap second", "2016-12-31 23:59:60+00", utc(2017, 1, 1, 0, 0, 0)},
        {"three digit fraction", "2024-05-06 07:08:09.120+00", utc(2024, 5, 6, 7, 8, 9, 120000)},
        {"year one", "0001-01-01 00:00:00+00", utc(1, 1, 1, 0, 0, 0)},
        {"utc spelled +00:00", "2024-05-06 07:08:09+00:00", utc(2024, 5, 6, 7, 8, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pg::parse_timestamp(c.text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(Timestamp, RejectsWhatIsNoInstant) {
    const std::string_view bad[] = {"infinity",
                                    "-infinity",
                                    "0044-03-15 12:00:00+00 BC",
                                    "2024-02-30 00:00:00+00",
                                    "2024-13-01 00:00:00+00",
                                    "2024-05-06 25:00:00+00",
                                    "2024-05-06 07:08:09.1234567+00",
                                    "2024-05-06",
                                    "2024-05-06 07:08:09+0x",
                                    "2023-02-29 00:00:00+00",
                                    "2024-04-31 00:00:00+00",
                                    "2024-00-10 00:00:00+00",
                                    "2024-05-06 07:60:00+00",
                                    "2024-05-06 07:08:61+00",
                                    "2024-05-06 07:08:09.+00",
                                    "2024-05-06 07:08:09.12a+00",
                                    "2024-05-06 7:08:09+00",
                                    "2024-05-06 07:08:09 +00",
                                    "2024-05-06x07:08:09+00",
                                    "+00",
                                    ""};
    for (auto text : bad) EXPECT_FALSE(pg::parse_timestamp(text)) << "accepted: " << text;
}

TEST(Timestamp, FormatIsReadBack) {
    for (auto t :
         {utc(2024, 2, 29, 23, 59, 59, 999999), utc(1970, 1, 1, 0, 0, 0), utc(1, 1, 1, 0, 0, 0, 1)}) {
        auto text = pg::format_timestamp(t);
        auto back = pg::parse_timestamp(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, t) << text;
    }
    EXPECT_EQ(pg::format_timestamp(utc(2024, 5, 6, 7, 8, 9, 42)), "2024-05-06 07:08:09.000042+00");
}

TEST(Decoder, ScalarsAndNulls) {
    EXPECT_EQ(pg::Decoder<bool>::decode("t").value(), true);
    EXPECT_EQ(pg::Decoder<bool>::decode("f").value(), false);
    EXPECT_FALSE(pg::Decoder<bool>::decode("true"));
    EXPECT_EQ(pg::Decoder<std::int64_t>::decode("-9223372036854775808").value(), INT64_MIN);
    EXPECT_FALSE(pg::Decoder<std::int64_t>::decode("9223372036854775808"));  // out of range
    EXPECT_FALSE(pg::Decoder<std::int64_t>::decode("12abc"));
    EXPECT_FALSE(pg::Decoder<std::int64_t>::decode(""));
    EXPECT_FALSE(pg::Decoder<std::int32_t>::decode("3000000000"));
    EXPECT_FALSE(pg::Decoder<std::string>::decode(std::nullopt));
    EXPECT_EQ(pg::Decoder<std::optional<std::string>>::decode(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(pg::Decoder<std::optional<std::int64_t>>::decode("5").value(), 5);
    EXPECT_FALSE(pg::Decoder<std::optional<std::int64_t>>::decode("x"));
    EXPECT_FALSE(pg::Decoder<std::vector<std::string>>::decode("{a,NULL}"));
}

// Big-endian bytes of `value`, `width` bytes wide: the server's binary form of an integer.
std::string be(std::int64_t value, int width = 8) {
    std::string out(static_cast<std::size_t>(width), '\0');
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = width - 1; i >= 0; --i, bits >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
    return out;
}

TEST(Timestamp, BinaryFormCountsMicrosecondsFrom2000) {
    constexpr std::int64_t day = 86400LL * 1'000'000;
    // 0001-01-01 and the first day after 32767-12-31, as counted from 2000-01-01.
    constexpr std::int64_t year_1 = -730119 * day, after_32767 = 11237781 * day;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<pg::Timestamp> want;  // absent: an error
    };
    const Case cases[] = {
        {"the epoch", be(0), utc(2000, 1, 1, 0, 0, 0)},
        {"one microsecond after", be(1), utc(2000, 1, 1, 0, 0, 0, 1)},
        {"one microsecond before", be(-1), utc(1999, 12, 31, 23, 59, 59, 999999)},
        {"before 1970", be(-946684800LL * 1'000'000 - 1), utc(1969, 12, 31, 23, 59, 59, 999999)},
        {"a leap day with microseconds", be(762566399123456), utc(2024, 2, 29, 23, 59, 59, 123456)},
        {"far future", be(252455616000000000LL - 1), utc(9999, 12, 31, 23, 59, 59, 999999)},
        {"the year 1", be(year_1), utc(1, 1, 1, 0, 0, 0)},
        {"before the year 1", be(year_1 - 1), std::nullopt},
        {"the last instant of 32767", be(after_32767 - 1), utc(32767, 12, 31, 23, 59, 59, 999999)},
        {"after 32767", be(after_32767), std::nullopt},
        {"infinity", be(INT64_MAX), std::nullopt},
        {"-infinity", be(INT64_MIN), std::nullopt},
        {"four bytes", be(0, 4), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pg::parse_binary_timestamp(c.bytes);
        if (!c.want) {
            EXPECT_FALSE(got) << pg::format_timestamp(*got);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *c.want) << pg::format_timestamp(*got);
        // The same instant in text reads the same.
        EXPECT_EQ(pg::parse_timestamp(pg::format_timestamp(*got)).value(), *got);
    }
}

TEST(Decoder, BinaryScalars) {
    EXPECT_EQ(pg::Decoder<std::int64_t>::decode_binary(be(INT64_MIN)).value(), INT64_MIN);
    EXPECT_EQ(pg::Decoder<std::int64_t>::decode_binary(be(-2, 4)).value(), -2);  // int4 sign-extended
    EXPECT_EQ(pg::Decoder<std::int64_t>::decode_binary(be(-32768, 2)).value(), -32768);
    EXPECT_EQ(pg::Decoder<std::int64_t>::decode_binary(be(1234567890123)).value(), 1234567890123);
    EXPECT_EQ(pg::Decoder<std::int32_t>::decode_binary(be(INT32_MIN, 4)).value(), INT32_MIN);
    EXPECT_FALSE(pg::Decoder<std::int32_t>::decode_binary(be(1)));  // a bigint does not fit
    EXPECT_FALSE(pg::Decoder<std::int64_t>::decode_binary(be(1, 3)));
    EXPECT_FALSE(pg::Decoder<std::int64_t>::decode_binary(std::nullopt));
    EXPECT_EQ(pg::Decoder<bool>::decode_binary(std::string(1, '\1')).value(), true);
    EXPECT_EQ(pg::Decoder<bool>::decode_binary(std::string(1, '\0')).value(), false);
    EXPECT_FALSE(pg::Decoder<bool>::decode_binary("t"));
    EXPECT_EQ(pg::Decoder<std::string>::decode_binary(std::string_view("a\0b", 3)).value(),
              std::string("a\0b", 3));
    EXPECT_EQ(pg::Decoder<std::optional<std::int64_t>>::decode_binary(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(pg::Decoder<std::optional<pg::Timestamp>>::decode_binary(be(0)).value(),
              utc(2000, 1, 1, 0, 0, 0));
    // Arrays are read as text only.
    EXPECT_FALSE((pg::decode_as<std::vector<std::string>>(pg::Format::binary, "{a}")));
    EXPECT_EQ((pg::decode_as<std::vector<std::string>>(pg::Format::text, "{a}").value()),
              std::vector<std::string>{"a"});
}

TEST(Param, TextFormsAndTypes) {
    struct Case {
        const char* name;
        pg::Param param;
        std::optional<std::string> text;
        unsigned type;
    };
    const Case cases[] = {
        {"text", pg::Param("it's"), "it's", pg::oid::unspecified},
        {"std::string", pg::Param(std::string("x")), "x", pg::oid::unspecified},
        {"null text", pg::Param(std::optional<std::string>{}), std::nullopt, pg::oid::unspecified},
        {"present optional", pg::Param(std::optional<std::string>("v")), "v", pg::oid::unspecified},
        {"nullptr", pg::Param(nullptr), std::nullopt, pg::oid::unspecified},
        {"true", pg::Param(true), "t", pg::oid::boolean},
        {"int", pg::Param(42), "42", pg::oid::int4},
        {"int64", pg::Param(std::int64_t{-5}), "-5", pg::oid::int8},
        {"null int64", pg::Param(std::optional<std::int64_t>{}), std::nullopt, pg::oid::int8},
        {"array", pg::Param(std::vector<std::string>{"a b", "\""}), R"({"a b","\""})", pg::oid::text_array},
        {"timestamp", pg::Param(utc(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05.000000+00",
         pg::oid::timestamptz},
        {"typed", pg::Param::typed(114, "{}"), "{}", 114u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.param.text(), c.text);
        EXPECT_EQ(c.param.type_oid(), c.type);
    }
}

}  // namespace
