// The YAML reader's plain-C++ parts: implicit resolution, number and
// timestamp forms, input checks, marks, and composing the node graph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "document.hpp"
#include "error_text.hpp"
#include "scalar_rules.hpp"

using namespace spawnlet::yaml;

// Follows the YAML reader from bytes to graph: check_text and utf8_step judge the input,
// resolve_implicit gives a plain scalar its tag, implicit_int, implicit_float and match_timestamp
// read its value, and compose builds the nodes. An empty result from the two number helpers can
// mean a valid form that is left to the general path, not bad input. Marks count lines and columns
// from zero, and format_mark prints them from one. Tests of failing documents go through
// compose_error, which hands back the caught MarkedError so that its parts can be compared.
TEST(YamlResolve, ImplicitTags) {
    // The rules are those of YAML 1.1. "09" is text because a leading 0 means octal, "12:60"
    // because later base-60 groups stay below 60, and "1.5e10" because an exponent needs a sign.
    // One final newline is allowed after a match, so "12\n" is an integer, but "\n" alone is text
    // although "" is null.
    struct Case {
        const char* text;
        Tag tag;
    } cases[] = {
        {"", Tag::Null}, {"~", Tag::Null}, {"null", Tag::Null}, {"NULL", Tag::Null}, {"nUll", Tag::Str},
        {"yes", Tag::Bool}, {"OFF", Tag::Bool}, {"On", Tag::Bool}, {"y", Tag::Str}, {"tRUE", Tag::Str},
        {"0", Tag::Int}, {"-0", Tag::Int}, {"017", Tag::Int}, {"09", Tag::Str}, {"0_", Tag::Int},
        {"0o17", Tag::Str}, {"0x1F", Tag::Int}, {"0x", Tag::Str}, {"0b_", Tag::Int}, {"_1", Tag::Str},
        {"190:20:30", Tag::Int}, {"12:60", Tag::Str}, {"0:30", Tag::Str}, {"1:5:9", Tag::Int},
        {"1e10", Tag::Str}, {"1.0e+10", Tag::Float}, {"1.5e10", Tag::Str}, {"-.5", Tag::Str}, {".5", Tag::Float},
        {"1.", Tag::Float}, {"-.nan", Tag::Str}, {".NaN", Tag::Float}, {"+.Inf", Tag::Float}, {".iNf", Tag::Str},
        {"1:30.5", Tag::Float}, {"1:60.5", Tag::Str}, {"2001-12-14", Tag::Timestamp}, {"2001-1-1", Tag::Str},
        {"2001-1-1 1:02:03", Tag::Timestamp}, {"2002-12-14 1:2:03", Tag::Str},
        {"2001-12-14t21:59:43.10-05:00", Tag::Timestamp}, {"2001-12-14 21:59:43 ", Tag::Str},
        {"<<", Tag::Merge}, {"<<<", Tag::Str}, {"=", Tag::Value}, {"12\n", Tag::Int}, {"\n", Tag::Str},
        {"~\n", Tag::Null}, {"n\n", Tag::Str}, {"hello", Tag::Str},
    };
    for (const auto& c : cases) EXPECT_EQ(int(resolve_implicit(c.text)), int(c.tag)) << '"' << c.text << '"';
}

TEST(YamlResolve, ExplicitTagNames) {
    EXPECT_EQ(tag_from_text("tag:yaml.org,2002:int"), Tag::Int);
    // The known prefix alone is not enough: a name outside the built-in set becomes Other, just
    // like a private tag.
    EXPECT_EQ(tag_from_text("tag:yaml.org,2002:python/object:os.system"), Tag::Other);
    EXPECT_EQ(tag_from_text("!foo"), Tag::Other);
    EXPECT_EQ(tag_text(Tag::Merge), "tag:yaml.org,2002:merge");
}

TEST(YamlNumbers, IntegersWithinSixtyThreeBits) {
    EXPECT_EQ(implicit_int("1_000"), 1000);
    // A leading 0 makes it octal: 1 * 8 + 7 = 15, then the sign.
    EXPECT_EQ(implicit_int("-017"), -15);
    // Underscores are dropped before the digits are read, so this is 0xFFFF.
    EXPECT_EQ(implicit_int("0xff_ff"), 65535);
    EXPECT_EQ(implicit_int("-0b101"), -5);
    EXPECT_EQ(implicit_int("9223372036854775807"), INT64_MAX);
    EXPECT_FALSE(implicit_int("9223372036854775808"));  // big: the general path makes a Python int
    EXPECT_FALSE(implicit_int("1:30"));                 // sexagesimal: general path
    EXPECT_FALSE(implicit_int("0x_"));                  // int('', 16) raises: general path
}

TEST(YamlNumbers, Floats) {
    EXPECT_EQ(implicit_float("1."), 1.0);
    EXPECT_EQ(implicit_float(".5"), 0.5);
    // Underscores go on both sides of the point, leaving "10.25".
    EXPECT_EQ(implicit_float("1_0.2_5"), 10.25);
    EXPECT_EQ(implicit_float("6.8523015e+5"), 685230.15);
    EXPECT_EQ(implicit_float("0.1"), 0.1);
    auto negative_zero = implicit_float("-0.0");
    ASSERT_TRUE(negative_zero);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(*negative_zero));
    EXPECT_EQ(implicit_float("-.INF"), -INFINITY);
    auto nan = implicit_float(".nan");
    ASSERT_TRUE(nan);
    // NaN is unequal even to itself, so EXPECT_EQ cannot check it.
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_TRUE(std::signbit(*nan));  // -inf/inf, as the float constructor computes it
    EXPECT_FALSE(implicit_float("1:30.5"));
    EXPECT_FALSE(implicit_float("1.0e+400"));  // out of range: float() gives inf, via the general path
}

TEST(YamlTimestamp, Fields) {
    // Looser than the resolver, which takes a date without a time as text if its month or day has
    // one digit.
    auto date = match_timestamp("2001-1-2");
    ASSERT_TRUE(date);
    EXPECT_FALSE(date->has_time);
    EXPECT_EQ(date->month, 1);
    EXPECT_EQ(date->day, 2);

    auto t = match_timestamp("2001-12-14 21:59:43.1234567 -5:30");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->has_time);
    EXPECT_EQ(t->hour, 21);
    // The seventh digit of the fraction is cut off, not rounded: 1234567 gives 123456.
    EXPECT_EQ(t->microsecond, 123456);
    EXPECT_EQ(t->zone, Timestamp::Zone::Offset);
    // The sign covers hours and minutes alike: -5:30 is -19800 seconds, not -5 hours plus 30
    // minutes.
    EXPECT_EQ(t->offset_seconds, -(5 * 3600 + 30 * 60));

    auto padded = match_timestamp("2001-12-14T01:02:03.1Z");
    ASSERT_TRUE(padded);
    // The fraction is padded on the right to six digits, so ".1" is 100000 microseconds and not 1.
    EXPECT_EQ(padded->microsecond, 100000);
    EXPECT_EQ(padded->zone, Timestamp::Zone::Utc);

    EXPECT_TRUE(match_timestamp("2001-12-14\n"));  // `$` before a final newline
    // With a time, minutes and seconds need two digits, and no space may follow the value.
    for (const char* bad : {"2001-12-14 ", "2001-12-14 1:2:03", "2001-123-1", "01-12-14", "2001-12-14T10:00:00 ",
                            "2001-12-14 10:00:00+123", "bad"})
        EXPECT_FALSE(match_timestamp(bad)) << bad;
}

TEST(YamlInput, Utf8AndPrintable) {
    using S = TextCheck::Status;
    EXPECT_EQ(check_text("plain ascii\t\r\n").status, S::Ok);
    // The literal is split after the byte order mark because "caf" are hex digits, which the last
    // \x escape would swallow.
    EXPECT_EQ(check_text("\xEF\xBB\xBF" "caf\xC3\xA9 \xF0\x9F\x98\x80").status, S::Ok);
    // In turn: a byte that starts nothing, an overlong form, a cut sequence, a surrogate, a code
    // point above U+10FFFF, another overlong form and a stray continuation byte.
    for (const char* bad : {"\xFF", "\xC0\xAF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "a\x80"})
        EXPECT_EQ(check_text(bad).status, S::BadUtf8) << bad;
    auto control = check_text("ab\xC3\xA9\x07");
    EXPECT_EQ(control.status, S::NonPrintable);
    // Counts characters, not bytes: "a", "b" and "é" come first, so the index is 3 while the byte
    // offset is 4.
    EXPECT_EQ(control.char_index, 3u);
    EXPECT_EQ(control.code_point, 7u);
    EXPECT_EQ(check_text("\x7F").status, S::NonPrintable);
    EXPECT_EQ(check_text("\xC2\x85").status, S::Ok);           // NEL is accepted
    EXPECT_EQ(check_text("\xEF\xBF\xBE").status, S::NonPrintable);  // U+FFFE
    EXPECT_EQ(check_text("\x01\xFF").status, S::BadUtf8);       // invalid UTF-8 wins
}

TEST(YamlInput, PrintableCheckFindsEveryPlaceInARun) {
    // The check takes runs of printable ASCII in one loop: a character it
    // refuses, or a tab or line break it accepts, at any place of a run.
    using S = TextCheck::Status;
    // Twenty places in a run of 24 reach each position of an 8- or 16-byte step, so a loop that
    // takes several bytes at once is tested at its edges too.
    for (std::size_t at = 0; at < 20; ++at) {
        for (char c : {'\x01', '\x1F', '\x7F', '\x00'}) {
            std::string text(24, 'a');
            text[at] = c;
            const TextCheck check = check_text(text);
            EXPECT_EQ(check.status, S::NonPrintable) << at;
            EXPECT_EQ(check.char_index, at);
            EXPECT_EQ(check.code_point, std::uint32_t(static_cast<unsigned char>(c)));
        }
        for (char c : {'\t', '\n', '\r', ' ', '~'}) {
            std::string text(24, 'a');
            text[at] = c;
            EXPECT_EQ(check_text(text).status, S::Ok) << at;
        }
    }
    // The bad character comes after 16 + 1 + 9 = 26 characters but 27 bytes, so the count must
    // stay right when a run is interrupted and resumed.
    const TextCheck late = check_text(std::string(16, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\x07");
    EXPECT_EQ(late.char_index, 26u);
}

TEST(YamlInput, Utf8StepsAsPythonsDecoderTakesThem) {
    // For a valid sequence length is its size and reason is empty. For a bad one length covers
    // just the bytes that fitted so far: in E2 82 28 it is 2, so that the 28 is read again as a
    // character of its own. ED A0 already fails at its second byte, which gives 1.
    struct Case {
        std::string_view bytes;
        std::size_t length;
        std::string_view reason;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"\xC3\xA9", 2, ""}, {"\xF0\x9F\x98\x80", 4, ""}, {"\xFF", 1, "invalid start byte"},
             {"\xC0\xAF", 1, "invalid start byte"}, {"\xE2\x28", 1, "invalid continuation byte"},
             {"\xE2\x82\x28", 2, "invalid continuation byte"}, {"\xE0\x80", 1, "invalid continuation byte"},
             {"\xED\xA0\x80", 1, "invalid continuation byte"}, {"\xE2\x82", 2, "unexpected end of data"},
             {"\xF4", 1, "unexpected end of data"}}) {
        const Utf8Step step = utf8_step(c.bytes, 0);
        EXPECT_EQ(step.length, c.length) << c.bytes;
        EXPECT_EQ(step.reason, c.reason) << c.bytes;
    }
    EXPECT_EQ(utf8_step("\xF0\x9F\x98\x80", 0).code_point, 0x1F600u);
}

TEST(YamlMarks, LinesAndColumnsAsPyYamlCountsThem) {
    struct Case {
        const char* text;
        std::size_t index, line, column;
    } cases[] = {
        {"a\r\nb", 1, 0, 1}, {"a\r\nb", 2, 0, 2}, {"a\r\nb", 3, 1, 0},  // "\r\n" is one line break
        {"a\rb", 2, 1, 0}, {"a\xC2\x85" "b", 2, 1, 0}, {"a\xE2\x80\xA8" "b", 2, 1, 0},
        {"\xEF\xBB\xBF" "ab", 2, 0, 1},    // U+FEFF takes no column
        {"ab", 2, 0, 2}, {"ab\n", 3, 1, 0},  // the end of the text
    };
    for (const Case& c : cases) {
        Mark m = mark_at(c.text, c.index);
        EXPECT_EQ(m.index, c.index) << c.text;
        EXPECT_EQ(m.line, c.line) << c.text << " at " << c.index;
        EXPECT_EQ(m.column, c.column) << c.text << " at " << c.index;
    }
}

TEST(YamlMarks, SnippetCutsLongLines) {
    // With the position at 60, characters 28 to 91 remain, 64 in all. The caret stands below
    // character 60, after 4 spaces of indent, 5 for the " ... " and 32 characters.
    std::u32string line(100, U'x');
    std::string text = format_mark("f.yaml", Mark{60, 0, 60}, &line, 60);
    // 32 characters before the position and 32 after, each cut side marked.
    EXPECT_EQ(text, "  in \"f.yaml\", line 1, column 61:\n    " + std::string(" ... ") + std::string(64, 'x') +
                        std::string(" ... ") + "\n" + std::string(4 + 5 + 32, ' ') + "^");
    // Without the line's text the message holds the place only, with no snippet or caret.
    EXPECT_EQ(format_mark("s", Mark{0, 2, 3}, nullptr, 0), "  in \"s\", line 3, column 4");
}

namespace {

// Python's default limit on int() of decimal text.
constexpr std::size_t kIntDigits = 4300;

MarkedError compose_error(const std::string& text) {
    try {
        compose(text, kIntDigits);
    } catch (const MarkedError& error) {
        // Returned by value, since the caught object ends with the handler.
        return error;
    }
    // FAIL cannot be used in a function that returns a value, so the failure is recorded and the
    // caller goes on with a newly made error.
    ADD_FAILURE() << "no error for " << text;
    return MarkedError(MarkedError::Stage::Scanner);
}

}  // namespace

TEST(YamlCompose, GraphOfOneDocument) {
    Document doc = compose("a: &x [1, two]\nb: *x\n", kIntDigits);
    // Must stop the test here, because the next line dereferences root.
    ASSERT_TRUE(doc.root);
    const Node& root = doc.nodes[*doc.root];
    ASSERT_EQ(root.kind, Kind::Mapping);
    ASSERT_EQ(root.count, 2u);
    // A mapping's children lie in one run from first, key and value in turn, while count is the
    // number of pairs. The values of "a" and "b" are therefore at offsets 1 and 3.
    NodeId first_value = doc.children[root.first + 1], second_value = doc.children[root.first + 3];
    EXPECT_EQ(first_value, second_value);  // the alias is the same node
    EXPECT_TRUE(doc.nodes[first_value].shared);
    const Node& seq = doc.nodes[first_value];
    EXPECT_EQ(doc.nodes[doc.children[seq.first]].tag, Tag::Int);
    // A sequence has one child per item, so its second item is at offset 1.
    EXPECT_EQ(doc.scalar(doc.nodes[doc.children[seq.first + 1]]), "two");
    // A stream with only a comment is no error: it gives a document without a root.
    EXPECT_FALSE(compose("# nothing\n", kIntDigits).root);
}

TEST(YamlCompose, Errors) {
    EXPECT_EQ(compose_error("a: *b").problem, "found undefined alias 'b'");
    auto duplicate = compose_error("a: &x 1\nb: &x 2");
    EXPECT_EQ(duplicate.context, "found duplicate anchor 'x'; first occurrence");
    EXPECT_EQ(duplicate.problem_mark->line, 1u);
    EXPECT_EQ(compose_error("--- 1\n--- 2").context, "expected a single document in the stream");
    // The brackets are never closed either, so the depth limit has to be reported before the
    // missing "]".
    EXPECT_NE(compose_error(std::string(kMaxDepth + 1, '[')).problem.find("nesting deeper"), std::string::npos);
    auto tab = compose_error("a: 1\nb: c\td");
    EXPECT_EQ(tab.problem, "found character ");  // then Python's repr of the character
    EXPECT_EQ(tab.found, U'\t');
    EXPECT_EQ(tab.problem_tail, " that cannot start any token");
    EXPECT_EQ(tab.problem_mark->line, 1u);
    EXPECT_EQ(tab.problem_mark->column, 4u);
    // The parser's errors name the token it refused.
    EXPECT_EQ(compose_error("a: [1, 2").problem, "expected ',' or ']', but got '<stream end>'");
}

TEST(YamlCompose, TabsInScalarsAndCommentsAreFine) {
    // The tab refused in a plain scalar above is accepted within quotes, in a block scalar after
    // its indent, and in a comment.
    EXPECT_NO_THROW(compose("a: 'x\ty'\nb: \"\t\"\nc: |\n  \tz\n# note\twith tab\n", kIntDigits));
}

TEST(YamlCompose, DirectivesOfYaml11) {
    EXPECT_NO_THROW(compose("%FOO bar baz\n--- 1\n", kIntDigits));
    // A higher minor version passes, and so does 1.10 with two digits; another major version, as
    // in 2.0 below, throws.
    EXPECT_NO_THROW(compose("%YAML 1.3\n--- 1\n", kIntDigits));
    EXPECT_NO_THROW(compose("%YAML 1.10\n--- 1\n", kIntDigits));
    EXPECT_THROW(compose("%YAML 2.0\n--- 1\n", kIntDigits), MarkedError);
    // The name must be followed by a space: a tab is refused even for an unknown directive.
    EXPECT_THROW(compose("%FOO\tbar\n--- 1\n", kIntDigits), MarkedError);
}

TEST(YamlCompose, ReadsAsPyYaml) {
    // A lone-surrogate escape survives as the surrogate's three bytes.
    Document doc = compose("\"a\\ud800\"", kIntDigits);
    // check_text refuses these same bytes in raw input, but an escape can still produce them, so a
    // scalar's text need not be valid UTF-8.
    EXPECT_EQ(doc.scalar(doc.nodes[*doc.root]), "a\xED\xA0\x80");
    // U+FEFF inside the stream is text, not skipped.
    doc = compose("a: 1\n\xEF\xBB\xBF" "b: 2\n", kIntDigits);
    ASSERT_TRUE(doc.root);
    const Node& mapping = doc.nodes[*doc.root];
    ASSERT_EQ(mapping.count, 2u);
    // Offset 2 is the second pair's key, which keeps the mark as its first character.
    EXPECT_EQ(doc.scalar(doc.nodes[doc.children[mapping.first + 2]]), "\xEF\xBB\xBF" "b");
    // "{a:,b}": ':' is a value indicator; marks point into the text as given.
    doc = compose("{a:,b: 2}", kIntDigits);
    // The pairs are "a" with an empty value and "b" with 2; read as one plain scalar, "a:" would
    // not end as a key.
    EXPECT_EQ(doc.nodes[*doc.root].count, 2u);
    auto alias = compose_error("{a:,b: *x}");  // undefined alias at column 7 of the original
    ASSERT_TRUE(alias.problem_mark);
    EXPECT_EQ(alias.problem_mark->index, 7u);
    // An unknown directive is skipped but still needs "---".
    EXPECT_NO_THROW(compose("%FOO bar\n--- 1\n", kIntDigits));
    EXPECT_THROW(compose("%FOO bar\n1\n", kIntDigits), MarkedError);
}
