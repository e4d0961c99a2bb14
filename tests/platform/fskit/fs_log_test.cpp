/*
 * Logs through the module's log into a temporary state folder and checks the file, its
 * permissions, the unified log and the switches that turn parts of it on or off. ScopedLogState
 * sets the environment for one test and makes the log decide anew; its contents() waits for queued
 * lines before it reads the file. The log's decisions belong to the whole process, so each test
 * needs its own ScopedLogState, built before its first line is logged. The last test has a mounted
 * host in a process of its own write to the same folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fskit/fs_log.h"
#include "platform/log/unified_log.h"
#include "tests/platform/fskit/mounted_test_volume.h"
#include "tests/support/fs_log_decisions.h"
#include "tests/support/regex_text.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::fskit {
namespace {

// Points the module log at a fresh state folder and restores the
// environment and the log's once-per-process decisions afterwards.
class ScopedLogState {
public:
    // A null switch leaves its variable unset, which tests the default; "0" and "1" set it.
    explicit ScopedLogState(const char* fileLog, const char* debugLog = nullptr) {
        // Lines an earlier test logged are written where that test's log went.
        fsLogDrain();
        char pattern[] = "/tmp/tessarine-log-XXXXXX";
        if (mkdtemp(pattern)) directory_ = pattern;
        environment_.emplace("XDG_STATE_HOME", directory_.c_str());
        // Host locks go below the test's folder, not into a new folder of /dev/shm that outlives it.
        const std::string runtime = directory_ + "/run";
        ::mkdir(runtime.c_str(), 0700);
        environment_->set("XDG_RUNTIME_DIR", runtime.c_str());
        environment_->set("TESSARINEFS_FILE_LOG", fileLog);
        environment_->set("TESSARINEFS_DEBUG_LOG", debugLog);
        // Comes after the variables are set, so that decisions taken anew see this test's values.
        forgetFsLogDecisions();
    }
    // Drains first, while the log's folder still exists, and removes the folder last. The error
    // code keeps a failed removal from throwing out of a destructor.
    ~ScopedLogState() {
        fsLogDrain();
        environment_.reset();
        forgetFsLogDecisions();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    const std::string& directory() const { return directory_; }
    std::string logFile() const { return directory_ + "/tessarine/TessarineFS.log"; }
    // Lines are written in the background, so without the drain the newest could be absent. A file
    // that does not exist gives an empty string.
    std::string contents() const {
        fsLogDrain();
        std::ifstream file(logFile());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string directory_;
    // Put back before the log's decisions are reset, so that the next test's log reads the old values.
    std::optional<tessarine::testing::ScopedEnvironment> environment_;
};

// Text after the last line feed is dropped, so a line written in part does not count; an empty
// line does: "a\n\nb" gives "a" and "".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

TEST(FskitLog, AppendsTimedLinesToAPrivateFileAndTheUnifiedLog) {
    ScopedLogState state(nullptr);
    UnifiedLogCapture capture;
    fsLog("first line");
    fsLog("ends in a line feed\n");
    auto lines = splitLines(state.contents());
    // Two calls make three lines: the second message keeps its own line feed and the log adds
    // another, which leaves an empty third line. The unified log below still counts two messages.
    ASSERT_EQ(lines.size(), 3u);
    std::string pid = std::to_string(getpid());
    EXPECT_TRUE(
        tessarine::test::regexMatch(lines[0], "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[" + pid + "\\] first line"))
        << lines[0];
    EXPECT_NE(lines[1].find("] ends in a line feed"), std::string::npos);
    EXPECT_EQ(lines[2], "");
    auto unified = capture.lines();
    ASSERT_EQ(unified.size(), 2u);
    EXPECT_EQ(unified[0].subsystem, "com.ombrix.tessarinemount");
    EXPECT_EQ(unified[0].category, "fs");
    EXPECT_EQ(unified[0].message, "first line");

    struct stat info {};
    ASSERT_EQ(stat(state.logFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((state.directory() + "/tessarine").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Two threads at once: whole lines, in each thread's order; a second
    // process's lines (here: after a reset) are appended, never replacing.
    std::thread a([] {
        for (int i = 0; i < 200; ++i) fsLog("thread a " + std::to_string(i));
    });
    std::thread b([] {
        for (int i = 0; i < 200; ++i) fsLog("thread b " + std::to_string(i));
    });
    a.join();
    b.join();
    forgetFsLogDecisions();
    fsLog("after reopening");
    lines = splitLines(state.contents());
    // The three lines from above, two threads of 200, and the one logged after the reset. Fewer
    // would mean that reopening had replaced the file or that a line was lost.
    ASSERT_EQ(lines.size(), 3u + 400u + 1u);
    int nextA = 0, nextB = 0;
    for (size_t i = 3; i < 403; ++i) {
        auto at = lines[i].find("] thread ");
        ASSERT_NE(at, std::string::npos) << lines[i];
        // Skips the nine characters of "] thread ": from "] thread b 17" this leaves "b 17", whose
        // first character picks the counter and whose text from the third on is the number. Each
        // counter goes up by one per line, so a lost, repeated or swapped line fails here.
        std::string rest = lines[i].substr(at + 9);
        int& next = rest[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(rest.substr(2), std::to_string(next++));
    }
    EXPECT_NE(lines.back().find("] after reopening"), std::string::npos);
}

TEST(FskitLog, FileLogSwitchedOffCreatesNoFileAndDebugLinesNeedTheirSwitch) {
    {
        ScopedLogState state("0");
        UnifiedLogCapture capture;
        fsLog("still in the unified log");
        fsDebugLog("read /secret/path @0+4096");
        fsLogDrain();
        // Not even the folder may appear when the file log is off.
        EXPECT_FALSE(std::filesystem::exists(state.directory() + "/tessarine"));
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"still in the unified log"});
    }
    {
        ScopedLogState state("1", "1");
        fsDebugLog("read /visible/path @0+4096");
        EXPECT_NE(state.contents().find("read /visible/path"), std::string::npos);
    }
}

TEST(FskitLog, DefaultLogOfAMountedVolumeNamesItemsNotPaths) {
    if (auto reason = testing::MountedTestVolume::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ScopedLogState state(nullptr);
    {
        // The host inherits nothing from the ScopedEnvironment that it could be sure of, so the
        // state folder is handed to it by name; both processes then mean the same log file.
        testing::MountedTestVolume volume(
            testing::MountSetup{.ownProcess = true, .environment = {"XDG_STATE_HOME=" + state.directory()}});
        ASSERT_TRUE(volume.mounted()) << volume.readyLine();
        std::string text;
        EXPECT_EQ(tessarine::testing::runProgram({"cat", volume.mountPoint() + "/sub/nested.txt"}, &text), 0);
        EXPECT_EQ(text, "nested\n");
        // The drain in contents() covers this process alone. Waiting for the host to end comes
        // first, so that its lines are in the file when it is read.
        EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    }
    std::string log = state.contents();
    EXPECT_NE(log.find("] read item "), std::string::npos) << log;
    EXPECT_NE(log.find("loadResource options: ["), std::string::npos) << log;
    // Each is a piece of a path this mount or this read used, so finding one would show that the
    // default log gives names away.
    for (const char* secret : {"nested", "/sub", "volume.tvc", "/mnt"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

}  // namespace
}  // namespace tessarine::fskit
