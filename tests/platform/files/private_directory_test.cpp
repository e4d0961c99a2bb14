/*
 * Checks where the runtime directory is placed and when an existing one is refused. The first
 * fixture supplies a runtime folder of the test's own; the second tests the fallback, which
 * prefers the user's private runtime folder and otherwise makes a randomly named folder in shared
 * memory. That name is recorded in a state folder so that later calls and other processes find the
 * same one. A record or folder that no longer holds is replaced, whereas a state folder that
 * others could change is an error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/files/private_directory.h"
#include "platform/files/user_folders.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

// An ASSERT that fails in SetUp keeps the test body from running, so the tests can rely on the
// folder being there.
class PrivateRuntimeDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtime_.ready()); }
    testing::PrivateRuntimeDirectory runtime_;
    // Refers into runtime_, so it must be declared after it: members are initialized in order of
    // declaration.
    const std::string& temp_ = runtime_.path();
};

TEST_F(PrivateRuntimeDirectoryTest, CreatesAPrivateDirectoryOnce) {
    EXPECT_EQ(runtimeDirectoryPath(), temp_ + "/tessarine");
    int fd = -1;
    // Without leave to create, a missing directory is ENOENT; the next call makes it, and after
    // that the same request succeeds.
    EXPECT_EQ(openRuntimeDirectory(false, fd), ENOENT);
    ASSERT_EQ(openRuntimeDirectory(true, fd), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so one of those being set would fail
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    close(fd);
    ASSERT_EQ(openRuntimeDirectory(false, fd), 0);
    close(fd);
}

TEST_F(PrivateRuntimeDirectoryTest, RefusesDirectoriesThatAreNotPrivate) {
    int fd = -1;
    ASSERT_EQ(mkdir((temp_ + "/tessarine").c_str(), 0700), 0);
    // mkdir cuts its mode by the umask, so chmod sets it exactly. A single execute bit for others
    // is enough for refusal, and the mode is not repaired.
    ASSERT_EQ(chmod((temp_ + "/tessarine").c_str(), 0701), 0);
    EXPECT_EQ(openRuntimeDirectory(true, fd), EPERM);
    ASSERT_EQ(rmdir((temp_ + "/tessarine").c_str()), 0);
    ASSERT_EQ(mkdir((temp_ + "/real").c_str(), 0700), 0);
    // The target is a 0700 folder of the same user, so what is refused here is the link itself.
    ASSERT_EQ(symlink((temp_ + "/real").c_str(), (temp_ + "/tessarine").c_str()), 0);
    EXPECT_EQ(openRuntimeDirectory(true, fd), EPERM);
    EXPECT_EQ(fd, -1);
    // The path would lead to an existing private folder, but a ".." in it is rejected as an
    // invalid argument.
    EXPECT_EQ(openPrivateDirectoryPath(temp_ + "/real/../real", temp_.size(), true, fd), EINVAL);
}

// Without XDG_RUNTIME_DIR: a user runtime folder, a world-writable folder
// standing for /dev/shm and a state folder, all of the test's own.
class RuntimeDirectoryFallback : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessarine-fallback-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        ASSERT_EQ(mkdir((temp_ + "/shm").c_str(), 01777), 0);
        // The umask would have taken write permission from mkdir's mode, so it is set again here.
        ASSERT_EQ(chmod((temp_ + "/shm").c_str(), 01777), 0);
        // Order of fields: user runtime folder, shared memory, state folder. Just the shared
        // memory folder exists at this point; each test makes what else it needs.
        places_ = {temp_ + "/run-user", temp_ + "/shm", temp_ + "/home/.local/state/tessarine"};
    }
    void TearDown() override {
        // rmdir removes empty folders only and goes in list order, so a subfolder has to stand
        // before its parent.
        for (const auto& folder : madeOutside_) rmdir(folder.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(temp_, ignored);
    }
    std::string record() const { return places_.stateDirectory + "/runtime-directory"; }
    // Folds both outcomes into one string, the path or "error " and the errno value, so that a
    // test can compare either with one check.
    std::string fallback(bool create = true) {
        std::string path;
        const int error = fallbackRuntimeDirectory(places_, create, path);
        return error == 0 ? path : "error " + std::to_string(error);
    }
    std::set<std::string> sharedNames() const {
        std::set<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(places_.sharedMemory))
            names.insert(item.path().filename());
        return names;
    }
    // lstat reports on a link itself and not on its target. A missing path gives 0, which differs
    // from the modes the tests expect.
    static mode_t modeOf(const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    std::string temp_;
    RuntimeDirectoryPlaces places_;
    testing::ScopedEnvironment environment_;
    std::vector<std::string> madeOutside_;
};

TEST_F(RuntimeDirectoryFallback, TheUsersOwnRuntimeFolderOnly) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool used;
    };
    const Case cases[] = {
        {"the user's, 0700", 0700, geteuid(), true},
        {"open to others", 0755, geteuid(), false},
        {"another user's", 0700, 65534, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_EQ(mkdir(places_.userRuntime.c_str(), 0700), 0);
        ASSERT_EQ(chmod(places_.userRuntime.c_str(), item.mode), 0);
        // Giving a folder away usually needs root. Without that right the test ends here as
        // skipped, after the first two cases have been checked.
        if (item.owner != geteuid() && chown(places_.userRuntime.c_str(), item.owner, item.owner) != 0)
            GTEST_SKIP() << "cannot give a folder to another user";
        const std::string path = fallback();
        if (item.used)
            EXPECT_EQ(path, places_.userRuntime + "/tessarine");
        else
            EXPECT_TRUE(path.starts_with(places_.sharedMemory + "/tessarine-")) << path;
        // Succeeds on an empty folder only, so it also shows that the call named the tessarine
        // folder inside without making it.
        ASSERT_EQ(rmdir(places_.userRuntime.c_str()), 0);
    }
    EXPECT_TRUE(fallback().starts_with(places_.sharedMemory + "/tessarine-")) << "missing";
}

TEST_F(RuntimeDirectoryFallback, ARandomPrivateFolderRecordedForLaterCalls) {
    // Asking without create must leave no trace, which the next check confirms by listing shared
    // memory.
    EXPECT_EQ(fallback(false), "error " + std::to_string(ENOENT)) << "nothing recorded, nothing made";
    EXPECT_TRUE(sharedNames().empty());

    const std::string first = fallback();
    const std::string prefix = places_.sharedMemory + "/tessarine-" + std::to_string(geteuid()) + "-";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    // After the user's number come 32 lowercase hex digits, which is 128 bits.
    EXPECT_TRUE(std::regex_match(first.substr(prefix.size()), std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(modeOf(first), 0700u);
    EXPECT_EQ(modeOf(places_.stateDirectory), 0700u);
    EXPECT_EQ(modeOf(record()), 0600u);
    std::ifstream recorded(record());
    std::string line;
    std::getline(recorded, line);
    EXPECT_EQ(line, first);
    EXPECT_EQ(fallback(), first);
    // Once a folder is recorded, a call that may not create finds it too.
    EXPECT_EQ(fallback(false), first);
    EXPECT_EQ(sharedNames().size(), 1u);
}

TEST_F(RuntimeDirectoryFallback, ARecordThatNoLongerHoldsGivesWayToANewFolder) {
    struct Case {
        const char* name;
        // Spoils the recorded folder or the record in one way; the loop below then expects a
        // different folder.
        std::function<void(const std::string& recorded)> change;
    };
    const std::string elsewhere = temp_ + "/shm/elsewhere";
    const Case cases[] = {
        {"folder removed", [](const std::string& recorded) { rmdir(recorded.c_str()); }},
        {"folder taken by another user after a restart",
         [](const std::string& recorded) {
             rmdir(recorded.c_str());
             mkdir(recorded.c_str(), 0700);
             // Where chown is not permitted the folder is removed again, so the case falls back to
             // the first one.
             if (chown(recorded.c_str(), 65534, 65534) != 0) rmdir(recorded.c_str());
         }},
        {"folder opened to others", [](const std::string& recorded) { chmod(recorded.c_str(), 0777); }},
        {"folder replaced by a link",
         [&](const std::string& recorded) {
             rmdir(recorded.c_str());
             // The target is a private folder of the same user, so its mode and owner give no
             // ground for refusal.
             mkdir(elsewhere.c_str(), 0700);
             symlink(elsewhere.c_str(), recorded.c_str());
         }},
        {"record names a folder of another form",
         [&](const std::string&) {
             // A private folder, but its name lacks the user number and the hex digits.
             mkdir(elsewhere.c_str(), 0700);
             std::ofstream(record()) << elsewhere << "\n";
         }},
        {"record writable by others", [&](const std::string&) { chmod(record().c_str(), 0666); }},
        {"record is a link",
         [&](const std::string& recorded) {
             // The planted file holds the correct path, so the record is turned down for being a
             // link and not for its content.
             std::ofstream(temp_ + "/planted") << recorded << "\n";
             unlink(record().c_str());
             symlink((temp_ + "/planted").c_str(), record().c_str());
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string recorded = fallback();
        ASSERT_FALSE(recorded.starts_with("error")) << recorded;
        item.change(recorded);
        const std::string next = fallback();
        // Holds even where the old folder is still intact, as when just the record was writable by
        // others: the new random name differs.
        EXPECT_NE(next, recorded);
        EXPECT_TRUE(next.starts_with(places_.sharedMemory + "/tessarine-")) << next;
        EXPECT_EQ(modeOf(next), 0700u);
        EXPECT_EQ(fallback(), next) << "the new folder is the one recorded";
        std::error_code ignored;
        // Clears shared memory and the record so that the next case starts with nothing recorded.
        // The state folder itself stays.
        for (const auto& name : sharedNames()) std::filesystem::remove_all(places_.sharedMemory + "/" + name, ignored);
        std::filesystem::remove(record(), ignored);
    }
}

TEST_F(RuntimeDirectoryFallback, AStateFolderOthersCouldChangeIsRefused) {
    ASSERT_TRUE(fallback().starts_with(places_.sharedMemory)) << "a first folder is made";
    ASSERT_EQ(chmod(places_.stateDirectory.c_str(), 0770), 0);
    // Unlike a spoiled record, this is not worked around with a new folder: the call fails
    // although it may create.
    EXPECT_EQ(fallback(), "error " + std::to_string(EPERM)) << "group-writable";
    ASSERT_EQ(chmod(places_.stateDirectory.c_str(), 0700), 0);
    // The state folder is back at 0700 by now, so the refusal below comes from the owner of the
    // folder above it.
    const std::string parent = std::filesystem::path(places_.stateDirectory).parent_path();
    if (chown(parent.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to another user";
    EXPECT_EQ(fallback(), "error " + std::to_string(EPERM)) << "in a home that is another user's";
}

TEST_F(RuntimeDirectoryFallback, ProcessesRacingForTheFirstFolderAgree) {
    constexpr int kProcesses = 8;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            std::string path;
            // Each child sends one line in one write. Pipe writes of up to PIPE_BUF bytes are
            // atomic, so lines from different children do not mix.
            const std::string line = (fallbackRuntimeDirectory(places_, true, path) == 0 ? path : "failed") + "\n";
            [[maybe_unused]] ssize_t written = write(report[1], line.data(), line.size());
            // Leaves without running destructors or the test framework's exit code, which belong
            // to the parent; the fixture's cleanup would remove the shared folder.
            _exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    // While the parent held its own write end, the read loop below would never see the end of the
    // pipe.
    close(report[1]);
    std::string text;
    char buffer[512];
    // Reads to the end before waiting for the children, so none can be stuck writing to a full
    // pipe.
    for (ssize_t length; (length = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(length));
    close(report[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    std::set<std::string> answers;
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) answers.insert(line);
    // Lines are counted with repeats while the set merges them: eight lines and one distinct path
    // mean that all eight agreed.
    EXPECT_EQ(count, kProcesses);
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_NE(*answers.begin(), "failed");
    // Processes that lost the race must not leave a folder of their own behind.
    EXPECT_EQ(sharedNames().size(), 1u);
}

TEST_F(RuntimeDirectoryFallback, TheRuntimeDirectoryWithoutXdgRuntimeDir) {
    environment_.set("XDG_RUNTIME_DIR", std::nullopt);
    environment_.set("XDG_STATE_HOME", std::nullopt);
    environment_.set("HOME", temp_ + "/home");
    ASSERT_EQ(mkdir((temp_ + "/home").c_str(), 0700), 0);
    const auto places = defaultRuntimeDirectoryPlaces();
    // With XDG_STATE_HOME unset the state folder is derived from HOME; once it is set below, it
    // takes precedence and its trailing slash is dropped.
    EXPECT_EQ(places.stateDirectory, temp_ + "/home/.local/state/tessarine");
    EXPECT_EQ(places.userRuntime, "/run/user/" + std::to_string(geteuid()));
    environment_.set("XDG_STATE_HOME", temp_ + "/state/");
    EXPECT_EQ(userStateDirectory(), temp_ + "/state/tessarine");

    const std::string path = runtimeDirectoryPath();
    ASSERT_FALSE(path.empty());
    // The real defaults are used here, so the folder may lie in /run/user or /dev/shm, outside the
    // test's folder, and is noted for TearDown.
    if (!path.starts_with(temp_)) madeOutside_.push_back(path);
    std::string hosts;
    ASSERT_EQ(runtimeSubdirectory("hosts", hosts), 0);
    // Put in front because it lies inside the folder noted above, which rmdir can remove only once
    // it is empty.
    if (!path.starts_with(temp_)) madeOutside_.insert(madeOutside_.begin(), hosts);
    EXPECT_EQ(hosts, path + "/hosts");
    EXPECT_EQ(runtimeDirectoryPath(), path);
    std::string expected;
    // Passing false shows that the folder is found again from what the earlier calls left and is
    // not made anew.
    ASSERT_EQ(fallbackRuntimeDirectory(defaultRuntimeDirectoryPlaces(), false, expected), 0);
    EXPECT_EQ(path, expected);
    // Which place is used depends on the machine, so the name and the record are checked only when
    // shared memory was chosen.
    if (path.starts_with("/dev/shm/")) {
        EXPECT_TRUE(path.starts_with("/dev/shm/tessarine-" + std::to_string(geteuid()) + "-")) << path;
        EXPECT_TRUE(std::filesystem::exists(temp_ + "/state/tessarine/runtime-directory"));
    }
}

}  // namespace
}  // namespace tessarine
