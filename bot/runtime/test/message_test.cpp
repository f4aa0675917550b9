/*
 * Checks how IRC lines become messages and messages become lines, how the helpers build outgoing
 * lines, and how the send limiter hands out its tokens. Most tests walk a table of inputs and
 * expected results, with a name or the input printed on failure. Parsing and serializing give
 * either a value or an error, and the tests assert which one before they read it. Length limits
 * are tried in bytes, at the boundary and past it. The limiter gets its time as an argument, so
 * nothing here sleeps or opens a connection.
 */
#include "bot/irc/message.hpp"

#include "bot/irc/client.hpp"
#include "bot/irc/rate_limit.hpp"

#include <gtest/gtest.h>

namespace irc = bot::irc;

namespace {

TEST(MessageParse, WellFormedLines) {
    // want lists tags, source, command and parameters in that order; the last parameter is stored
    // without its marker colon.
    struct Case {
        const char* name;
        std::string line;
        irc::Message want;
    };
    const Case cases[] = {
        {"plain command", "PING :abc", {{}, "", "PING", {"abc"}}},
        {"source and trailing with spaces", ":nick!user@host PRIVMSG #chan :hello there  you",
         {{}, "nick!user@host", "PRIVMSG", {"#chan", "hello there  you"}}},
        {"numeric with middle params", ":irc.test 001 bot :Welcome", {{}, "irc.test", "001", {"bot", "Welcome"}}},
        {"empty trailing", ":a!b@c TOPIC #c :", {{}, "a!b@c", "TOPIC", {"#c", ""}}},
        {"trailing keeps a leading colon", "PRIVMSG #c ::)", {{}, "", "PRIVMSG", {"#c", ":)"}}},
        {"crlf stripped", "PING x\r\n", {{}, "", "PING", {"x"}}},
        {"extra spaces between params", ":s  CAP  *  LS :a b", {{}, "s", "CAP", {"*", "LS", "a b"}}},
        {"tags with escapes",
         "@time=2024-01-02T03:04:05.678Z;+draft/reply=a\\sb\\:c\\\\d\\r\\n;flag :n!u@h PRIVMSG #c :x",
         {{{"time", "2024-01-02T03:04:05.678Z"}, {"+draft/reply", "a b;c\\d\r\n"}, {"flag", ""}},
          "n!u@h",
          "PRIVMSG",
          {"#c", "x"}}},
        {"unknown escape and trailing backslash", "@a=\\x\\;b=end\\ PING", {{{"a", "x"}, {"b", "end"}}, "", "PING", {}}},
        {"repeated key keeps the last value", "@k=1;k=2 PING", {{{"k", "2"}}, "", "PING", {}}},
        {"empty tag value equals no value", "@k=;;j PING", {{{"k", ""}, {"j", ""}}, "", "PING", {}}},
        {"vendor key with dots", "@example.com/foo=bar PING", {{{"example.com/foo", "bar"}}, "", "PING", {}}},
    };
    for (const auto& c : cases) {
        auto got = irc::parse(c.line);
        // ASSERT rather than EXPECT, since *got may only be read when parsing gave a value.
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(MessageParse, MalformedLinesAreErrors) {
    struct Case {
        const char* name;
        std::string line;
        irc::ParseErrorKind kind;
    };
    // Lengths are bytes: "PRIVMSG #c :" is 12, so 499 more make 511, one over the limit. The NUL
    // row passes its length of 15 because a string built from the bare literal would end at the
    // NUL.
    const Case cases[] = {
        {"empty", "", irc::ParseErrorKind::empty},
        {"only spaces", "   ", irc::ParseErrorKind::no_command},
        {"tags without command", "@a=b", irc::ParseErrorKind::no_command},
        {"source without command", ":nick!u@h", irc::ParseErrorKind::no_command},
        {"empty source", ": PING", irc::ParseErrorKind::bad_source},
        {"command with punctuation", "PR!VMSG #c :x", irc::ParseErrorKind::bad_command},
        {"two-digit numeric", ":s 01 x", irc::ParseErrorKind::bad_command},
        {"bad tag key", "@a!b=c PING", irc::ParseErrorKind::bad_tags},
        {"empty tag key", "@=v PING", irc::ParseErrorKind::bad_tags},
        {"NUL inside", std::string("PRIVMSG #c :a\0b", 15), irc::ParseErrorKind::bad_character},
        {"CR inside", "PRIVMSG #c :a\rQUIT", irc::ParseErrorKind::bad_character},
        {"body over 510 bytes", "PRIVMSG #c :" + std::string(499, 'x'), irc::ParseErrorKind::too_long},
        {"tags over 8191 bytes", "@a=" + std::string(8190, 'x') + " PING", irc::ParseErrorKind::too_long},
    };
    for (const auto& c : cases) {
        auto got = irc::parse(c.line);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().text();
        EXPECT_TRUE(got.error().text().starts_with("malformed line: ")) << c.name;
    }
    // At the limits exactly: still lines.
    EXPECT_TRUE(irc::parse("PRIVMSG #c :" + std::string(498, 'x')));
    // "@a=" is 3 bytes, so 8187 more and the space after the tags make 8191: the '@' and that
    // space both count.
    EXPECT_TRUE(irc::parse("@a=" + std::string(8187, 'x') + " PING"));
}

TEST(MessageParse, SourceForms) {
    struct Case {
        const char* source;
        const char* nick;
        const char* user;
        const char* host;
    };
    // Parts that are missing come back empty, and a bare server name lands in nick. The user ends
    // at the first '@', so in the last row the host keeps the second one: h@x.
    const Case cases[] = {
        {"nick!user@host", "nick", "user", "host"},
        {"nick@host", "nick", "", "host"},
        {"nick!user", "nick", "user", ""},
        {"irc.example.net", "irc.example.net", "", ""},
        {"n!u@h@x", "n", "u", "h@x"},
    };
    for (const auto& c : cases) {
        auto s = irc::parse_source(c.source);
        EXPECT_EQ(s.nick, c.nick) << c.source;
        EXPECT_EQ(s.user, c.user) << c.source;
        EXPECT_EQ(s.host, c.host) << c.source;
    }
}

TEST(MessageSerialize, RoundTripsAndRefusesWhatIsNotOneLine) {
    // The first tag value holds the characters that have an escape of their own: space, semicolon,
    // backslash, CR and LF.
    irc::Message tagged{{{"+draft/reply", "a b;c\\d\r\n"}, {"flag", ""}}, "", "PRIVMSG", {"#c", "hello world"}};
    auto line = irc::serialize(tagged);
    ASSERT_TRUE(line) << line.error().text();
    // flag is written without '=' because its value is empty; parse reads that back as the same
    // empty value, so the round trip holds.
    EXPECT_EQ(*line, "@+draft/reply=a\\sb\\:c\\\\d\\r\\n;flag PRIVMSG #c :hello world\r\n");
    auto back = irc::parse(*line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tagged);

    // The marker colon appears only where the last parameter needs it: not for #a, but for text
    // that starts with a colon, for empty text and, above, for text with a space.
    EXPECT_EQ(*irc::serialize({{}, "", "JOIN", {"#a"}}), "JOIN #a\r\n");
    EXPECT_EQ(*irc::serialize({{}, "", "PRIVMSG", {"#a", ":)"}}), "PRIVMSG #a ::)\r\n");
    EXPECT_EQ(*irc::serialize({{}, "", "TOPIC", {"#a", ""}}), "TOPIC #a :\r\n");

    struct Case {
        const char* name;
        irc::Message m;
        const char* error;
    };
    // The errors number parameters from 1. A space or an empty value is refused before the last
    // position, where no marker colon can carry it. In the "too long" row, "PRIVMSG #c " is 11
    // bytes; 500 of text and the CRLF make 513, one over.
    const Case bad[] = {
        {"LF in trailing", {{}, "", "PRIVMSG", {"#c", "hi\nQUIT"}}, "cannot send line: parameter 2 holds CR, LF or NUL"},
        {"space in middle", {{}, "", "PRIVMSG", {"#c d", "x"}}, "cannot send line: parameter 1 holds a space"},
        {"empty middle", {{}, "", "PRIVMSG", {"", "x"}}, "cannot send line: parameter 1 is empty"},
        {"bad command", {{}, "", "PRIV MSG", {}}, "cannot send line: invalid command"},
        {"bad tag key", {{{"a;b", "x"}}, "", "PING", {}}, "cannot send line: invalid tag key"},
        {"too long", {{}, "", "PRIVMSG", {"#c", std::string(500, 'x')}}, "cannot send line: line over 512 bytes"},
        {"tags too long", {{{"a", std::string(4100, 'x')}}, "", "PING", {}}, "cannot send line: tags over 4094 bytes"},
    };
    for (const auto& c : bad) {
        auto got = irc::serialize(c.m);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
}

TEST(TextLine, StripsBreaksAndCutsWholeCharacters) {
    // Unlike serialize, text_line drops line breaks instead of refusing the text. What followed
    // them stays inside the one message, so QUIT is never a command. The line comes back without
    // its CRLF.
    auto line = irc::text_line("PRIVMSG", "#c", "hi\r\nQUIT :bye\0x");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "PRIVMSG #c :hiQUIT :bye");
    auto parsed = irc::parse(*line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, "PRIVMSG");

    // A long text of two-byte characters: cut within the limit and never inside a character.
    std::string long_text;
    // 400 characters of two bytes make 800 bytes, more than a line can hold.
    for (int i = 0; i < 400; ++i) long_text += "\xC3\xA9";
    auto cut = irc::text_line("NOTICE", "someone", long_text);
    ASSERT_TRUE(cut);
    // The 2 stands for the CRLF still to be added; a further 110 bytes must stay free.
    EXPECT_LE(cut->size() + 2 + 110, irc::kMaxLineBytes);
    auto text = std::string_view(*cut).substr(std::string_view("NOTICE someone :").size());
    // Only two-byte characters follow the prefix, so an odd size would mean that one was cut in
    // half.
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_TRUE(irc::parse(*cut));

    // Emptiness is judged after the breaks are removed.
    EXPECT_EQ(irc::text_line("PRIVMSG", "#c", "\r\n").error(), "empty text");
    // Each of these would change the structure of the line: an empty target, a space or a leading
    // colon shifts the parameters, a comma names two targets, and a line feed ends the line.
    for (const char* target : {"", "a b", "a,b", ":x", "a\nb"})
        EXPECT_EQ(irc::text_line("PRIVMSG", target, "x").error(), "invalid target") << target;
}

TEST(TruncateUtf8, NeverEndsInsideACharacter) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    // max counts bytes and is an upper bound. The three-byte character after a needs max 4, so max
    // 3 falls back to a alone; a four-byte character with max 3 leaves nothing.
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\xC3\xA9", 2, "a"},
        {"a\xE2\x82\xAC", 3, "a"},
        {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80z", 3, ""},
        {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(irc::truncate_utf8(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(BatchJoins, StaysWithinTheLineLimitAndKeepsOrder) {
    std::vector<std::string> channels;
    // Each name is 16 bytes plus one or two digits; with commas the 100 names come to 1889 bytes,
    // so they need several lines.
    for (int i = 0; i < 100; ++i) channels.push_back("#channel-number-" + std::to_string(i));
    channels.push_back("#channel-number-3");  // a repeat joins once
    auto lines = irc::batch_joins(channels);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const auto& l : lines) {
        EXPECT_LE(l.size() + 2, irc::kMaxLineBytes);
        ASSERT_TRUE(l.starts_with("JOIN "));
        // Cutting off "JOIN " and gluing the lists with commas rebuilds one list, in which a lost,
        // repeated, split or misplaced name would show.
        joined += (joined.empty() ? "" : ",") + l.substr(5);
    }
    std::string want;
    for (int i = 0; i < 100; ++i) want += (i ? ",#channel-number-" : "#channel-number-") + std::to_string(i);
    EXPECT_EQ(joined, want);
    EXPECT_TRUE(irc::batch_joins({}).empty());
}

TEST(ChannelNames, AcceptsOnlyWhatJoinCanCarry) {
    for (const char* ok : {"#a", "&local", "+x", "!ABCDEchan", "#with.dots-and_unicode\xC3\xA9"})
        EXPECT_TRUE(irc::is_channel_name(ok)) << ok;
    // A comma separates channels in JOIN and a space separates parameters, so neither can be part
    // of a name; the bell character is barred by the IRC standard.
    for (const char* bad : {"", "a", "#a b", "#a,#b", "#a\nb", "#bell\a"}) EXPECT_FALSE(irc::is_channel_name(bad)) << bad;
}

TEST(TokenBucket, BurstThenOnePerInterval) {
    using namespace std::chrono_literals;
    auto t0 = irc::TokenBucket::clock::time_point{} + 1h;
    irc::TokenBucket bucket({.burst = 3, .interval = 2000ms}, t0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.take(t0), irc::TokenBucket::clock::duration::zero()) << i;
    // With the three tokens spent, take() returns the time until the next one, about 2000 ms; the
    // bounds leave room for rounding.
    auto wait = bucket.take(t0);
    EXPECT_GT(wait, 1900ms);
    EXPECT_LE(wait, 2001ms);
    // A refused take spends nothing: halfway through the interval about 1000 ms remain, and at 2 s
    // the token is there despite two refusals.
    EXPECT_GT(bucket.take(t0 + 1s), 900ms);
    EXPECT_EQ(bucket.take(t0 + 2s), irc::TokenBucket::clock::duration::zero());
    // A long quiet spell refills only up to the burst.
    auto later = t0 + 1h;
    // An hour at one token per 2 s would bring 1800 tokens, yet the fourth take has to wait: only
    // 3 are kept.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.take(later), irc::TokenBucket::clock::duration::zero());
    EXPECT_GT(bucket.take(later), 0ms);

    // A zero interval switches the limit off: 1000 takes at the same instant pass although the
    // burst is 1.
    irc::TokenBucket unlimited({.burst = 1, .interval = 0ms}, t0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.take(t0), irc::TokenBucket::clock::duration::zero());
}

}  // namespace
