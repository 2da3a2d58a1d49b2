#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "schedule_log.hpp"

namespace fs = std::filesystem;

namespace {

class ScheduleLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("schedule_log_test." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    fs::path dir_;
};

}  // namespace

TEST_F(ScheduleLogTest, CreatesThenAppendsWithoutTruncating) {
    fs::path log = dir_ / "scheduler_auto.log";
    ASSERT_EQ(cronvane::append_record(log.c_str(), "first\n"), 0);
    ASSERT_EQ(cronvane::append_record(log.c_str(), std::string_view("sec\0ond\n", 8)), 0);
    EXPECT_EQ(read(log), std::string("first\nsec\0ond\n", 14));
}

TEST_F(ScheduleLogTest, ReportsTheFailingStepsErrno) {
    fs::path missing_dir = dir_ / "absent" / "scheduler_auto.log";
    EXPECT_EQ(cronvane::append_record(missing_dir.c_str(), "x\n"), ENOENT);
    EXPECT_FALSE(fs::exists(missing_dir.parent_path()));  // the directory is not created

    fs::path directory = dir_ / "scheduler_auto.log";
    fs::create_directory(directory);
    EXPECT_EQ(cronvane::append_record(directory.c_str(), "x\n"), EISDIR);
}
