// The interpreter-free HTTP helpers of the transport.
#include <gtest/gtest.h>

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
