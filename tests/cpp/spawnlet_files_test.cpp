#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "agent_files.hpp"

using namespace spawnlet::files;

TEST(SpawnletFiles, TranslatesNewlinesLikeTextMode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a\nb", "a\nb"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\nb\n"},
        {"\r\r\n\n\r", "\n\n\n\n"},
        {"x\r", "x\n"},
        {std::string("n\0\r\nl", 5), std::string("n\0\nl", 4)},
    };
    for (auto [input, expected] : cases) {
        translate_newlines(input);
        EXPECT_EQ(input, expected);
    }
}

TEST(SpawnletFiles, JoinsAndReplacesTheLastComponent) {
    EXPECT_EQ(join("/agents", "qa"), "/agents/qa");
    EXPECT_EQ(join("/", "qa"), "/qa");
    EXPECT_EQ(join(".", "qa"), "./qa");
    EXPECT_EQ(sibling("a/b/agent.yaml", "agent.py"), "a/b/agent.py");
    EXPECT_EQ(sibling("/agent.yaml", "agent.py"), "/agent.py");
    EXPECT_EQ(sibling("agent.yaml", "agent.py"), "agent.py");
}

TEST(SpawnletFiles, ProbeAndReadReportFailuresAsPythonWould) {
    EXPECT_TRUE(probe("/").exists);
    EXPECT_FALSE(probe("/no/such/entry").exists);
    EXPECT_EQ(probe("/no/such/entry").error, 0);
    EXPECT_EQ(probe(std::string("/tm\0p", 5)).error, 0);
    std::string text = "stale";
    EXPECT_EQ(read_file("/", text), EISDIR);
    EXPECT_EQ(read_file("/no/such/file", text), ENOENT);
    EXPECT_TRUE(text.empty());

    char name[] = "/tmp/spawnlet_files_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string content(100000, 'y');
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    EXPECT_EQ(read_file(name, text), 0);
    EXPECT_EQ(text, content);
    std::remove(name);
}
