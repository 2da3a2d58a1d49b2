/*
 * Runs cronvane::append_record on real files, directories and a FIFO. The fixture gives each test
 * an empty directory of its own and removes it afterwards. The tests compare the returned code, 0
 * or an errno value, and the callback passed in decides whether an interrupted call goes on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "schedule_log.hpp"

namespace fs = std::filesystem;

namespace {

class ScheduleLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("schedule_log_test." + std::to_string(::getpid()));
        // Leftovers of an earlier run with the same process id would otherwise be appended to.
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
    ASSERT_EQ(cronvane::append_record(log.c_str(), "first\n", pyglue::always_retry), 0);
    // The explicit length of 8 carries the NUL through; a view built from the bare literal would
    // end at "sec".
    ASSERT_EQ(cronvane::append_record(log.c_str(), std::string_view("sec\0ond\n", 8), pyglue::always_retry), 0);
    EXPECT_EQ(read(log), std::string("first\nsec\0ond\n", 14));
}

TEST_F(ScheduleLogTest, ReportsTheFailingStepsErrno) {
    fs::path missing_dir = dir_ / "absent" / "scheduler_auto.log";
    EXPECT_EQ(cronvane::append_record(missing_dir.c_str(), "x\n", pyglue::always_retry), ENOENT);
    EXPECT_FALSE(fs::exists(missing_dir.parent_path()));  // the directory is not created

    fs::path directory = dir_ / "scheduler_auto.log";
    fs::create_directory(directory);
    EXPECT_EQ(cronvane::append_record(directory.c_str(), "x\n", pyglue::always_retry), EISDIR);
}

namespace {

int retries_asked = 0;
// Answers true on the first and second call and false on the third, which ends the wait.
bool retry_twice() { return ++retries_asked < 3; }
void ignore_signal(int) {}

}  // namespace

// A FIFO without a reader blocks the open; each signal (handled without
// SA_RESTART, as Python's handlers are) asks whether to go on, and the
// writer gives up with EINTR when told to.
TEST_F(ScheduleLogTest, ASignalWhileBlockedAsksWhetherToGoOn) {
    fs::path fifo = dir_ / "scheduler_auto.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action = {}, previous = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // The timer has to repeat: after a single signal the retried open would block for good.
    const itimerval every_20ms = {{0, 20000}, {0, 20000}};
    const itimerval off = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);
    retries_asked = 0;
    EXPECT_EQ(cronvane::append_record(fifo.c_str(), "x\n", retry_twice), EINTR);
    // The timer stops before the previous handler returns, since SIGALRM's default action would
    // end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(retries_asked, 3);
}
