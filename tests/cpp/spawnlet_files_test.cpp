#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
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
    EXPECT_EQ(read_file("/", text, pyglue::always_retry), EISDIR);
    EXPECT_EQ(read_file("/no/such/file", text, pyglue::always_retry), ENOENT);
    EXPECT_TRUE(text.empty());

    char name[] = "/tmp/spawnlet_files_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string content(100000, 'y');
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    EXPECT_EQ(read_file(name, text, pyglue::always_retry), 0);
    EXPECT_EQ(text, content);
    std::remove(name);
}

// Neither a FIFO without a writer nor an endless device may hold or exhaust
// the reader: both are refused at once, before any read.
TEST(SpawnletFiles, RefusesWhatIsNotARegularFile) {
    char dir[] = "/tmp/spawnlet_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/agent.yaml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text = "stale";
    EXPECT_EQ(read_file(fifo, text, pyglue::always_retry), kNotRegularFile);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(read_file("/dev/zero", text, pyglue::always_retry), kNotRegularFile);
    EXPECT_EQ(read_file("/dev/null", text, pyglue::always_retry), kNotRegularFile);
    std::remove(fifo.c_str());
    rmdir(dir);
}

TEST(SpawnletFiles, BoundsWhatIsRead) {
    char name[] = "/tmp/spawnlet_files_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string content(10000, 'z');
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    std::string text;
    EXPECT_EQ(read_file(name, text, pyglue::always_retry, content.size()), 0);
    EXPECT_EQ(text, content);
    EXPECT_EQ(read_file(name, text, pyglue::always_retry, content.size() - 1), EFBIG);
    EXPECT_TRUE(text.empty());

    // Told by its size before reading: a sparse file larger than the default
    // bound is refused without a 64 MB buffer.
    ASSERT_EQ(ftruncate(fd, off_t(kMaxAgentFileBytes) + 1), 0);
    close(fd);
    EXPECT_EQ(read_file(name, text, pyglue::always_retry), EFBIG);
    std::remove(name);

    // A file that says it is empty and is not (as /proc files do) is bounded
    // while it is read.
    EXPECT_EQ(read_file("/proc/self/status", text, pyglue::always_retry, 64), EFBIG);
    EXPECT_EQ(read_file("/proc/self/status", text, pyglue::always_retry), 0);
    EXPECT_NE(text.find("Name:"), std::string::npos);
}

// Reached from a directory held open, a file reads whole whatever its size
// against the first buffer (the read stops at the size the file was seen to
// have); an absolute path ignores the directory.
TEST(SpawnletFiles, ReadsRelativeToAnOpenDirectory) {
    char dir[] = "/tmp/spawnlet_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = std::string(dir) + "/qa";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const OpenDirectory root(dir);
    ASSERT_GE(root.fd(), 0);
    std::string text;
    for (const std::size_t size : {std::size_t(1), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                                   std::size_t(70000)}) {
        std::string content(size, 'q');
        content.back() = '\n';
        FILE* out = std::fopen((folder + "/agent.yaml").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, size, out), size);
        std::fclose(out);
        EXPECT_EQ(read_file_at(root.fd(), "qa/agent.yaml", text, pyglue::always_retry), 0) << size;
        EXPECT_EQ(text, content) << size;
    }
    EXPECT_TRUE(probe_at(root.fd(), "qa/agent.yaml").exists);
    EXPECT_FALSE(probe_at(root.fd(), "qa/agent.py").exists);
    EXPECT_EQ(read_file_at(root.fd(), "qa", text, pyglue::always_retry), EISDIR);
    EXPECT_EQ(read_file_at(root.fd(), "qa/agent.yaml/x", text, pyglue::always_retry), ENOTDIR);
    EXPECT_TRUE(probe_at(root.fd(), "/").exists);

    EXPECT_LT(OpenDirectory(folder + "/agent.yaml").fd(), 0);
    EXPECT_LT(OpenDirectory(folder + "/missing").fd(), 0);
    EXPECT_LT(OpenDirectory(std::string("/tm\0p", 5)).fd(), 0);
    std::remove((folder + "/agent.yaml").c_str());
    rmdir(folder.c_str());
    rmdir(dir);
}
