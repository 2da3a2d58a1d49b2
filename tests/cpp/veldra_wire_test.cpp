// The interpreter-free HTTP helpers of the transport.
#include <gtest/gtest.h>
#include <zlib.h>

#include "transport/chunked_body.hpp"
#include "transport/content_decoding.hpp"
#include "transport/wire.hpp"

using namespace veldra::wire;

// Feeds URLs, header text, chunked bodies and compressed bodies to the transport's helpers and
// compares the results with fixed expectations, mostly in tables whose failure message prints the
// input. The two stateful readers, ChunkedBody and ContentDecoder, are driven through dechunk and
// decoded, which cut a body into pieces of a chosen size, so a table row must give the same result
// however the data is split. Each run builds a fresh reader, because a reader carries state from
// one piece to the next. The inputs for the decoding tests are made with zlib by compressed.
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

TEST(UrlHost, IsEmptyWithoutAnAuthority) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/x", "h"},        {"https://u:p@h/x", "h"},  {"http://[::1]:8/x", "[::1]"},
        {"http://h?q", "h"},          {"http:/h/x", ""},         {"http:///h/x", ""},
        {"https:/x", ""},             {"http://:80/x", ""},      {"http://u@/x", ""},
        {"http:", ""},                {"http:h", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(OriginForm, PathAndQueryAsTheyAre) {
    // Dot segments and percent escapes must pass untouched, or the server would see another target
    // than the caller wrote. A missing path becomes "/", also before a query. The fragment starts
    // at the first "#", so the later "?" in "/a?b#c?d" opens no query.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/a/.%2e/%2E/b?x=%2e", "/a/.%2e/%2E/b?x=%2e"}, {"http://h", "/"},
        {"https://u:p@h/x#frag", "/x"},                          {"http://h?q=1", "/?q=1"},
        {"http://h/a?b#c?d", "/a?b"},
    };
    for (const auto& [url, target] : cases) EXPECT_EQ(origin_form(url), target) << url;
}

TEST(Query, EncodesInOrderAndAppendsToAnExistingQuery) {
    std::string url = "http://h/x";
    // The key "b" comes twice and keeps both places, so the pairs must not go through a map. A
    // space becomes %20, not "+", and "é" is two bytes in UTF-8, hence %C3%A9.
    append_query(url, {{"b", "2"}, {"a", "x y&z=/é"}, {"b", "~.-_"}});
    EXPECT_EQ(url, "http://h/x?b=2&a=x%20y%26z%3D%2F%C3%A9&b=~.-_");

    url = "http://h/x?k=v#frag";
    // The new pair goes before the fragment; behind "#" it would not be sent to the server.
    append_query(url, {{"n", "1"}});
    EXPECT_EQ(url, "http://h/x?k=v&n=1#frag");

    url = "http://h/x?";
    // A bare "?" already opens the query, so no "&" is added, and an empty value still gets its
    // "=".
    append_query(url, {{"n", ""}});
    EXPECT_EQ(url, "http://h/x?n=");

    url = "http://h/x";
    append_query(url, {});
    EXPECT_EQ(url, "http://h/x");
}

TEST(ScrubUserinfo, RemovesCredentialsOnly) {
    // An "@" counts only in the authority: the one in the query here, and the one in the path
    // below, stay.
    EXPECT_EQ(scrub_userinfo("http://u:p@h:1/x?y=@z"), "http://h:1/x?y=@z");
    EXPECT_EQ(scrub_userinfo("https://token@h/"), "https://h/");
    EXPECT_EQ(scrub_userinfo("http://h/a@b"), "http://h/a@b");
    // Plain error text without a URL comes back unchanged, so messages can be passed through as
    // they are.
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
    // The explicit length keeps the NUL in the string; built from the literal alone it would end
    // after "a" and be accepted.
    EXPECT_FALSE(is_header_value(std::string("a\0b", 3)));
}

TEST(FieldLines, NameRightBeforeTheColonWithoutWhiteSpace) {
    // Bytes above 0x7F are accepted in a name here, and "HTTP/2: odd" is a field line because a
    // colon follows the name directly.
    for (const char* line : {"Content-Length: 2\r\n", "X-A:1", "x:", "HTTP/2: odd", "X-\xe9t\xe9: 1"})
        EXPECT_TRUE(is_field_line(line)) << line;
    // A leading space is refused too: such a line continues the field before it, as the
    // HeaderBlock test shows.
    for (const char* line : {"Content-Length : 2", "Content-Length\t: 2", "X Foo: 2", ": empty", "NoColon", "",
                             "X\x01: 1", " X: 1"})
        EXPECT_FALSE(is_field_line(line)) << line;
}

TEST(FieldLines, ValuesHoldNoLineBreakNulVtOrFf) {
    for (const char* value : {" text/plain ", "a\tb", "a\x01b\x7f", "", "\xff"}) EXPECT_TRUE(is_field_value(value)) << value;
    // These are string views because the value with a NUL needs its length of 3 given.
    for (std::string_view value : {std::string_view("a\rSet-Cookie: x"), std::string_view("a\nb"),
                                   std::string_view("a\0b", 3), std::string_view("a\vb"), std::string_view("a\fb")})
        EXPECT_FALSE(is_field_value(value)) << value;
}

TEST(FieldLines, BytearrayReprQuotesAsPythonDoes) {
    EXPECT_EQ(bytearray_repr("2x\r\n"), "bytearray(b'2x\\r\\n')");
    // The five bytes are "a", NUL, 0xFF, a backslash and a tab: the tab has a short escape, NUL
    // and 0xFF take the \x form.
    EXPECT_EQ(bytearray_repr(std::string_view("a\0\xff\\\t", 5)), "bytearray(b'a\\x00\\xff\\\\\\t')");
    // A single quote in the data switches the outer quotes to double ones. If the data holds both
    // kinds, as in the next check, the outer quotes stay single and the inner single quote is
    // escaped.
    EXPECT_EQ(bytearray_repr("it's"), "bytearray(b\"it's\")");
    EXPECT_EQ(bytearray_repr("'\""), "bytearray(b'\\'\"')");
}

// The body of `raw` fed to a reader in pieces of `step` bytes: the data, or
// "!" and the reader's error.
std::string dechunk(std::string_view raw, size_t step, bool* done = nullptr) {
    ChunkedBody reader;
    std::string out;
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < raw.size(); at += step) {
        pieces.clear();
        const bool ok = reader.feed(raw.substr(at, step), pieces);
        // The views are copied into out before the next feed, so the result does not depend on how
        // long they stay valid.
        for (std::string_view piece : pieces) out.append(piece);
        if (!ok) return "!" + reader.error();
    }
    // A failed feed returns earlier and leaves *done as the caller set it.
    if (done) *done = reader.done();
    return out;
}

TEST(ChunkedBody, ReadsTheFramingAsStrictlyAsHttpx) {
    // The size is hexadecimal, so "A" announces ten bytes, and 8000000000000000 is 2^63, one more
    // than a signed 64-bit length can hold. A size line ends at CRLF only: after "2\n" the reader
    // goes on to the next CRLF and quotes "2\nok\r\n". The footer check takes the two bytes after
    // the data, so a bare LF is reported together with the "0" that follows it.
    const std::pair<const char*, const char*> cases[] = {
        {"2\r\nok\r\n0\r\n\r\n", "ok"},
        {"A\r\n0123456789\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", "0123456789abc"},
        {"2 \t\r\nok\r\n0\r\nX-T: 1\r\nY: 2\n\n", "ok"},  // trailing white space; trailers; bare LF there
        {"2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "ok"},  // what follows belongs to no body
        {"2x\r\nok\r\n0\r\n\r\n", "!illegal chunk header: bytearray(b'2x\\r\\n')"},
        {"-2\r\nok\r\n0\r\n\r\n", "!illegal chunk header: bytearray(b'-2\\r\\n')"},
        {"2 ;a\r\nok\r\n0\r\n\r\n", "!illegal chunk header: bytearray(b'2 ;a\\r\\n')"},
        {"\r\nok\r\n", "!illegal chunk header: bytearray(b'\\r\\n')"},
        {"2\nok\r\n0\r\n\r\n", "!illegal chunk header: bytearray(b'2\\nok\\r\\n')"},
        {"2\r\nok\n0\r\n\r\n", "!malformed chunk footer: bytearray(b'\\n0') (expected b'\\r\\n')"},
        {"2\r\nokXX0\r\n\r\n", "!malformed chunk footer: bytearray(b'XX') (expected b'\\r\\n')"},
        {"8000000000000000\r\n", "!illegal chunk header: bytearray(b'8000000000000000\\r\\n')"},
        {"2\r\nok\r\n0\r\nno colon\r\n\r\n", "!illegal header line: bytearray(b'no colon')"},
        {"2\r\nok\r\n0\r\nX: a\rb\r\n\r\n", "!illegal header line: bytearray(b'X: a\\rb')"},
    };
    // Steps of 1 split each CRLF and each size line, and the full size gives everything in one
    // feed; the errors must quote the same bytes in both.
    for (const auto& [raw, expected] : cases)
        for (size_t step : {size_t(1), size_t(3), std::string_view(raw).size()})
            EXPECT_EQ(dechunk(raw, step), expected) << raw << " in pieces of " << step;
}

TEST(ChunkedBody, KnowsWhenTheBodyEndedAndBoundsItsLines) {
    // Starts as true, so the first EXPECT_FALSE shows that dechunk really wrote to it.
    bool done = true;
    // Two of the five announced bytes arrive: they are handed out at once, and the body counts as
    // unfinished.
    EXPECT_EQ(dechunk("5\r\nok", 100, &done), "ok");
    EXPECT_FALSE(done);
    EXPECT_EQ(dechunk("2\r\nok\r\n0\r\n", 100, &done), "ok");
    EXPECT_FALSE(done);  // the trailers' blank line is missing
    EXPECT_EQ(dechunk("0\r\n\r\n", 1, &done), "");
    EXPECT_TRUE(done);
    // The extension never ends in CRLF, so the bound has to act while the line is still being
    // collected.
    EXPECT_EQ(dechunk("1;" + std::string(200 * 1024, 'x'), 4096), "!Receive buffer too long");
    // With its name and CRLF this trailer line takes 4005 bytes and is refused; the one in the
    // next check takes 3995 and passes.
    EXPECT_EQ(dechunk("0\r\nT: " + std::string(4000, 'b') + "\r\n\r\n", 4096), "!Receive buffer too long");
    EXPECT_EQ(dechunk("0\r\nT: " + std::string(3990, 'b') + "\r\n\r\n", 4096), "");
    // libcurl gives up on a size of 17 digits: refused at once, not when the line ends
    EXPECT_EQ(dechunk(std::string(1000, 'a'), 1000), "!illegal chunk header: bytearray(b'aaaaaaaaaaaaaaaaa')");
    // Leading zeros count as digits: sixteen of them are still accepted and give a size of 2.
    EXPECT_EQ(dechunk("0000000000000002\r\nok\r\n0\r\n\r\n", 5), "ok");
}

TEST(FieldLines, ContentLengthIsOneDecimalNumber) {
    // A repeated length is accepted if its parts are the same text: "2, 2" gives 2, but "2, 02" is
    // refused although "02" alone is fine. The largest value is 2^63 - 1.
    const std::pair<const char*, std::optional<unsigned long long>> cases[] = {
        {"2", 2},       {"02", 2},       {"0", 0},         {"2, 2", 2},      {" 2 ,2 ", 2},
        {"2x", {}},     {"+2", {}},      {"-2", {}},       {"2 2", {}},      {"0x2", {}},
        {"", {}},       {"2,", {}},      {"2, 3", {}},     {"2, 02", {}},    {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", {}},     {"99999999999999999999999", {}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_content_length(value), expected) << value;
    EXPECT_TRUE(is_chunked_coding(" Chunked\r\n"));
    // A list is refused even where chunked comes last; only the single coding counts.
    for (const char* value : {"gzip", "chunked, gzip", "gzip, chunked", "identity", ""})
        EXPECT_FALSE(is_chunked_coding(value)) << value;
}

// `data` compressed with zlib's window bits: 16 + 15 gzip, 15 zlib, -15 raw deflate.
std::string compressed(const std::string& data, int window_bits) {
    // Zeroed fields make zlib use its own allocation functions.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One call with Z_FINISH reaches Z_STREAM_END only if the whole output fits, so the buffer is
    // sized for the worst case.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Without this cut the unused zero bytes would follow the stream as trailing data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The body decoded as `codings` says, fed in pieces of `piece` bytes.
std::pair<ContentDecoder::Result, std::string> decoded(const char* codings, const std::string& body, size_t piece,
                                                       size_t limit = 0) {
    ContentDecoder decoder;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(decoder.add_codings(codings));
    // Where no coding was recognised there is nothing to undo, and the body is the result.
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
    // Comes to 118,890 bytes, which must all come out under the limit of 0 that decoded passes by
    // default: 0 means no limit.
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the answer\n";
    // Unknown names are skipped one by one, so "utf-8, gzip" still undoes the gzip. Codings are
    // listed in the order they were applied, which is why the inner call for "gzip, deflate" makes
    // the gzip.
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
    // Two bytes are enough to fail, since a gzip stream opens with 0x1F 0x8B.
    EXPECT_EQ(decoder.decode("ok", out, 0), ContentDecoder::Result::corrupt);
    EXPECT_EQ(decoder.error(), "Error -3 while decompressing data: incorrect header check");

    // 100 MB of zeros is about 100 KB of gzip: decoding stops near the limit.
    const std::string bomb = compressed(std::string(100 << 20, '\0'), 16 + 15);
    ASSERT_LT(bomb.size(), size_t(200) << 10);
    // At about 1000 to 1, one piece of 16384 bytes can grow to some 16 MB, so the limit of 1 MB
    // must hold within a single decode call and not just between calls.
    const auto [result, partial] = decoded("gzip", bomb, 16384, 1 << 20);
    EXPECT_EQ(result, ContentDecoder::Result::too_large);
    EXPECT_LE(partial.size(), size_t(1) << 20);

    ContentDecoder many;
    EXPECT_TRUE(many.add_codings("gzip, gzip, gzip, gzip, gzip"));
    // The count runs on across calls, so five codings from the first call leave no room here.
    EXPECT_FALSE(many.add_codings("gzip"));  // a sixth: refused, as libcurl refuses it
    many.reset();
    EXPECT_FALSE(many.active());
}

TEST(StatusLine, ParsesCodeAndReason) {
    auto ok = parse_status_line("HTTP/1.1 404 Not Found\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, 404);
    EXPECT_EQ(ok->reason, "Not Found");
    EXPECT_EQ(ok->version, "HTTP/1.1");
    auto bare = parse_status_line("HTTP/2 200");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->version, "HTTP/2");
    EXPECT_EQ(bare->code, 200);
    EXPECT_EQ(bare->reason, "");
    // The reason is read as Latin-1 and turned into UTF-8: 0xE9 becomes 0xC3 0xA9.
    auto latin1 = parse_status_line("HTTP/1.1 500 Erreur \xe9\xff\r\n");
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->reason, "Erreur \xc3\xa9\xc3\xbf");  // "Erreur éÿ" in UTF-8
    // A status code needs three digits.
    EXPECT_FALSE(parse_status_line("HTTP/1.1 20"));
    EXPECT_FALSE(parse_status_line("garbage"));
    EXPECT_EQ(standard_reason(503), "Service Unavailable");
    EXPECT_EQ(standard_reason(299), "");
}

TEST(HeaderBlock, KeepsTheLastResponseOnly) {
    // The 100 response comes first and its status line must leave no field behind. "HTTP/2: ..."
    // looks like another status line; taken for one, it would drop the fields gathered so far.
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
    // A folded line is joined to its field with one space, whatever its indent.
    EXPECT_EQ(fields[1].second, "first continued");
    EXPECT_EQ(fields[2].first, "set-cookie");
}

TEST(Charset, FromContentType) {
    EXPECT_EQ(charset_of("text/html; charset=ISO-8859-1"), "iso-8859-1");
    // The quotes are removed, and the parameter after them is not part of the name.
    EXPECT_EQ(charset_of("text/html; charset=\"utf-8\"; q=1"), "utf-8");
    EXPECT_EQ(charset_of("application/json"), "");
}

TEST(StatusErrorMessage, NamesKindCodeReasonAndUrl) {
    EXPECT_EQ(status_error_message(404, "Not Found", "http://h/x"), "Client error '404 Not Found' for url 'http://h/x'");
    // An empty reason leaves no space behind the code.
    EXPECT_EQ(status_error_message(502, "", "http://h/"), "Server error '502' for url 'http://h/'");
}
