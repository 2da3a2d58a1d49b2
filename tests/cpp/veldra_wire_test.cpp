// The interpreter-free HTTP helpers of the transport.
#include <gtest/gtest.h>
#include <zlib.h>

#include "transport/content_decoding.hpp"
#include "transport/wire.hpp"

using namespace veldra::wire;

TEST(JoinUrl, AppendsBelowTheBasePath) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"http://h:1", "/api/v1/x"}, "http://h:1/api/v1/x"},
        {{"http://h:1/", "/api"}, "http://h:1/api"},
        {{"http://h:1/prefix", "/api"}, "http://h:1/prefix/api"},
        {{"http://h:1/prefix///", "api"}, "http://h:1/prefix/api"},
        {{"http://h:1", "https://other/x"}, "https://other/x"},
        {{"", "http://h/x"}, "http://h/x"},
        {{"http://h", "/x?a=1"}, "http://h/x?a=1"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(join_url(args.first, args.second), expected) << args.second;
}

TEST(UrlScheme, ReadsTheSchemeAsRfc3986Does) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/x", "http"},           {"HTTPS://h", "https"},   {"ftp.localhost:1/x", "ftp.localhost"},
        {"localhost:9380", "localhost"},  {"127.0.0.1:9380/x", ""}, {"/api/v1", ""},
        {"", ""},                         {"h/x:1", ""},            {"a+b-c.d:x", "a+b-c.d"},
        {"-x:y", ""},
    };
    for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
}

TEST(Query, EncodesInOrderAndAppendsToAnExistingQuery) {
    std::string url = "http://h/x";
    append_query(url, {{"b", "2"}, {"a", "x y&z=/é"}, {"b", "~.-_"}});
    EXPECT_EQ(url, "http://h/x?b=2&a=x%20y%26z%3D%2F%C3%A9&b=~.-_");

    url = "http://h/x?k=v#frag";
    append_query(url, {{"n", "1"}});
    EXPECT_EQ(url, "http://h/x?k=v&n=1#frag");

    url = "http://h/x?";
    append_query(url, {{"n", ""}});
    EXPECT_EQ(url, "http://h/x?n=");

    url = "http://h/x";
    append_query(url, {});
    EXPECT_EQ(url, "http://h/x");
}

TEST(ScrubUserinfo, RemovesCredentialsOnly) {
    EXPECT_EQ(scrub_userinfo("http://u:p@h:1/x?y=@z"), "http://h:1/x?y=@z");
    EXPECT_EQ(scrub_userinfo("https://token@h/"), "https://h/");
    EXPECT_EQ(scrub_userinfo("http://h/a@b"), "http://h/a@b");
    EXPECT_EQ(scrub_userinfo("Failed to connect to h port 1"), "Failed to connect to h port 1");
}

TEST(Headers, NamesAreTokensAndValuesHaveNoLineBreaks) {
    EXPECT_TRUE(is_header_name("X-Api-Key"));
    EXPECT_FALSE(is_header_name(""));
    EXPECT_FALSE(is_header_name("Bad Name"));
    EXPECT_FALSE(is_header_name("A:B"));
    EXPECT_TRUE(is_header_value("Bearer abc def"));
    EXPECT_FALSE(is_header_value("a\r\nX: y"));
    EXPECT_FALSE(is_header_value("a\nb"));
    EXPECT_FALSE(is_header_value(std::string("a\0b", 3)));
}

TEST(FieldLines, NameRightBeforeTheColonWithoutWhiteSpace) {
    for (const char* line : {"Content-Length: 2\r\n", "X-A:1", "x:", "HTTP/2: odd", "X-\xe9t\xe9: 1"})
        EXPECT_TRUE(is_field_line(line)) << line;
    for (const char* line : {"Content-Length : 2", "Content-Length\t: 2", "X Foo: 2", ": empty", "NoColon", "",
                             "X\x01: 1", " X: 1"})
        EXPECT_FALSE(is_field_line(line)) << line;
}

TEST(FieldLines, ContentLengthIsOneDecimalNumber) {
    const std::pair<const char*, std::optional<unsigned long long>> cases[] = {
        {"2", 2},       {"02", 2},       {"0", 0},         {"2, 2", 2},      {" 2 ,2 ", 2},
        {"2x", {}},     {"+2", {}},      {"-2", {}},       {"2 2", {}},      {"0x2", {}},
        {"", {}},       {"2,", {}},      {"2, 3", {}},     {"2, 02", {}},    {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", {}},     {"99999999999999999999999", {}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_content_length(value), expected) << value;
    EXPECT_TRUE(is_chunked_coding(" Chunked\r\n"));
    for (const char* value : {"gzip", "chunked, gzip", "gzip, chunked", "identity", ""})
        EXPECT_FALSE(is_chunked_coding(value)) << value;
}

// `data` compressed with zlib's window bits: 16 + 15 gzip, 15 zlib, -15 raw deflate.
std::string compressed(const std::string& data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The body decoded as `codings` says, fed in pieces of `piece` bytes.
std::pair<ContentDecoder::Result, std::string> decoded(const char* codings, const std::string& body, size_t piece,
                                                       size_t limit = 0) {
    ContentDecoder decoder;
    EXPECT_TRUE(decoder.add_codings(codings));
    if (!decoder.active()) return {ContentDecoder::Result::ok, body};
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const auto result = decoder.decode(std::string_view(body).substr(at, piece), out, limit);
        if (result != ContentDecoder::Result::ok) return {result, out};
    }
    return {ContentDecoder::Result::ok, out};
}

TEST(ContentDecoding, DecodesWhatItKnowsAndPassesOverTheRest) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the answer\n";
    const std::pair<const char*, std::string> cases[] = {
        {"gzip", compressed(text, 16 + 15)},
        {"X-GZIP", compressed(text, 16 + 15)},
        {"deflate", compressed(text, 15)},
        {"deflate", compressed(text, -15)},  // raw, as some servers send it
        {"utf-8", text},                      // a charset where a coding belongs
        {"identity, br", text},
        {"", text},
        {"utf-8, gzip", compressed(text, 16 + 15)},
        {"gzip, deflate", compressed(compressed(text, 16 + 15), 15)},  // undone last first
        {"gzip", compressed(text, 16 + 15) + "trailing bytes"},        // after the end: ignored
    };
    for (const auto& [codings, body] : cases) {
        for (size_t piece : {size_t(1), size_t(7), size_t(16384), body.size()}) {
            const auto [result, out] = decoded(codings, body, piece);
            EXPECT_EQ(result, ContentDecoder::Result::ok) << codings << " in pieces of " << piece;
            EXPECT_EQ(out, text) << codings << " in pieces of " << piece;
        }
    }
}

TEST(ContentDecoding, CorruptDataAndBombsStop) {
    ContentDecoder decoder;
    ASSERT_TRUE(decoder.add_codings("gzip"));
    std::string out;
    EXPECT_EQ(decoder.decode("ok", out, 0), ContentDecoder::Result::corrupt);
    EXPECT_EQ(decoder.error(), "incorrect header check");

    // 100 MB of zeros is about 100 KB of gzip: decoding stops near the limit.
    const std::string bomb = compressed(std::string(100 << 20, '\0'), 16 + 15);
    ASSERT_LT(bomb.size(), size_t(200) << 10);
    const auto [result, partial] = decoded("gzip", bomb, 16384, 1 << 20);
    EXPECT_EQ(result, ContentDecoder::Result::too_large);
    EXPECT_LE(partial.size(), size_t(1) << 20);

    ContentDecoder many;
    EXPECT_TRUE(many.add_codings("gzip, gzip, gzip, gzip, gzip"));
    EXPECT_FALSE(many.add_codings("gzip"));  // a sixth: refused, as libcurl refuses it
    many.reset();
    EXPECT_FALSE(many.active());
}

TEST(StatusLine, ParsesCodeAndReason) {
    auto ok = parse_status_line("HTTP/1.1 404 Not Found\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, 404);
    EXPECT_EQ(ok->reason, "Not Found");
    auto bare = parse_status_line("HTTP/2 200");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->code, 200);
    EXPECT_EQ(bare->reason, "");
    auto latin1 = parse_status_line("HTTP/1.1 500 Erreur \xe9\xff\r\n");
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->reason, "Erreur \xc3\xa9\xc3\xbf");  // "Erreur éÿ" in UTF-8
    EXPECT_FALSE(parse_status_line("HTTP/1.1 20"));
    EXPECT_FALSE(parse_status_line("garbage"));
    EXPECT_EQ(standard_reason(503), "Service Unavailable");
    EXPECT_EQ(standard_reason(299), "");
}

TEST(HeaderBlock, KeepsTheLastResponseOnly) {
    const char* block =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/plain\r\n"
        "X-Long: first\r\n"
        "  continued\r\n"
        "Set-Cookie: a=1\r\n"
        "HTTP/2: a field, not a status line\r\n"
        "\r\n";
    const Pairs fields = parse_header_block(block);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[3].first, "http/2");
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"content-type", "text/plain"}));
    EXPECT_EQ(fields[1].second, "first continued");
    EXPECT_EQ(fields[2].first, "set-cookie");
}

TEST(Charset, FromContentType) {
    EXPECT_EQ(charset_of("text/html; charset=ISO-8859-1"), "iso-8859-1");
    EXPECT_EQ(charset_of("text/html; charset=\"utf-8\"; q=1"), "utf-8");
    EXPECT_EQ(charset_of("application/json"), "");
}

TEST(StatusErrorMessage, NamesKindCodeReasonAndUrl) {
    EXPECT_EQ(status_error_message(404, "Not Found", "http://h/x"), "Client error '404 Not Found' for url 'http://h/x'");
    EXPECT_EQ(status_error_message(502, "", "http://h/"), "Server error '502' for url 'http://h/'");
}
