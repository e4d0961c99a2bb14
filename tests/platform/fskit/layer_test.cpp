/*
 * Tests the file system host layer: how errors become errno values, how a reply is answered, how
 * file names are shown, the platform gate, the host's command verbs, image files as block devices,
 * and the lock a running host holds. A global environment points the state and runtime folders at
 * a temporary folder before the tests run, so logs and lock files land there. The verb tests share
 * a fixture that calls runHost inside the test process with an in-memory file system and collects
 * the printed lines. Each run is then judged by its exit status and those lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fskit/block_resource.h"
#include "platform/fskit/file_system.h"
#include "platform/fskit/fs_error.h"
#include "platform/fskit/fs_log.h"
#include "platform/fskit/fs_types.h"
#include "platform/fskit/host.h"
#include "platform/fskit/reply.h"
#include "tests/platform/fskit/testhost/memory_volume.h"
#include "tests/support/fs_log_decisions.h"
#include "tests/support/scoped_platform_override.h"

namespace tessarine::fskit {
namespace {

// The module log of every test here goes to a state folder of this run, not
// to the user's own log.
class FskitStateEnvironment final : public ::testing::Environment {
public:
    // If mkdtemp fails, directory_ stays empty, both variables keep their values and TearDown
    // removes nothing.
    void SetUp() override {
        // A death test's child dies before TearDown: it keeps the parent's folder.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tessarine-state-XXXXXX";
        if (!mkdtemp(pattern)) return;
        directory_ = pattern;
        setenv("XDG_STATE_HOME", directory_.c_str(), 1);
        // Host locks go below the test's folder, not into a new folder of /dev/shm that outlives it.
        const std::string runtime = directory_ + "/run";
        if (::mkdir(runtime.c_str(), 0700) == 0) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        forgetFsLogDecisions();
    }
    void TearDown() override {
        // The log is drained before its folder is deleted.
        fsLogDrain();
        // With an error_code, remove_all reports a failure here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

private:
    std::string directory_;
};
// The initializer does the work: it registers the environment during static initialization, before
// the tests start. GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const fskitStateEnvironment =
    ::testing::AddGlobalTestEnvironment(new FskitStateEnvironment);

TEST(FskitErrors, MapEveryKnownDomainToItsErrno) {
    // The code matters as well as the domain: in the build policy domain 0 gives EROFS, while 1
    // and 2 give EACCES. A POSIX code of 0 must come out as EIO, since errno 0 would read as
    // success. Out-of-range codes and domains without a mapping of their own also end at EIO.
    const std::vector<std::pair<FSError, int>> cases = {
        {FSError::posix(EROFS), EROFS},
        {FSError::posix(ENOENT), ENOENT},
        {FSError::posix(0), EIO},
        {FSError::posix(99999), EIO},
        {FSError{std::string(kStorageBuildPolicyErrorDomain), 0, "read-only edition"}, EROFS},
        {FSError{std::string(kStorageBuildPolicyErrorDomain), 1, "network"}, EACCES},
        {FSError{std::string(kStorageBuildPolicyErrorDomain), 2, "unverified"}, EACCES},
        {FSError::invalidDirectoryCookie(), EINVAL},
        {FSError{std::string(kFSKitErrorDomain), 4507, ""}, EIO},
        {FSError{std::string(kCancellationErrorDomain), 1, "cancelled"}, ECANCELED},
        {FSError{std::string(kKeychainErrorDomain), kKeychainItemNotFound, ""}, ENOENT},
        {FSError{std::string(kKeychainErrorDomain), -25308, ""}, EIO},
        {FSError{"TessarineEngine.StorageError", 3, "close failed"}, EIO},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(errnoForError(error), expected) << error.domain << " " << error.code;
}

TEST(FskitReply, AnswersOnceFromAnyThreadAndNeverLeavesACallerWaiting) {
    std::atomic<int> answers{0};
    std::atomic<int> lastError{0};
    {
        // The callback holds references to the two atomics, so they are declared outside the block
        // and outlive every copy of the reply.
        Reply<size_t> reply([&](Result<size_t> result) {
            ++answers;
            lastError = result.ok() ? 0 : result.error().code;
        });
        // The thread answers through its own copy. After join, the original must report answered
        // too, which shows that the state is shared between copies.
        std::thread([reply] { reply(size_t{7}); }).join();
        EXPECT_TRUE(reply.answered());
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(lastError, 0);

    // The counter may already hold replies dropped elsewhere in the process, so the test compares
    // against this reading and not against zero.
    unsigned long unansweredBefore = unansweredReplyCount();
    {
        Reply<> dropped([&](Result<void> result) {
            ++answers;
            lastError = result.ok() ? 0 : result.error().code;
        });
        // Both handles leave scope unanswered. The callback must run once, with EIO, when the last
        // one goes: answers rises from 1 to 2, and the unanswered count by one, not two.
        Reply<> copy = dropped;  // copies share the one answer
    }
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(lastError, EIO);
    EXPECT_EQ(unansweredReplyCount(), unansweredBefore + 1);
}

TEST(FskitReplyDeathTest, ASecondAnswerIsAFault) {
    // The threadsafe style starts the test binary again and runs this test from its beginning in
    // the child, so the environment's SetUp runs there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Reply<> reply([](Result<void>) {});
    reply();
    // The first answer is given above, so this one is the second. In a build with NDEBUG the macro
    // just runs the statement and expects no death.
    EXPECT_DEBUG_DEATH(reply(), "answered twice");
}

TEST(FskitTypes, FileNamesAreBytesWithTextWhenValidUTF8) {
    EXPECT_EQ(FileName::fromString("Grüße").string(), std::optional<std::string>("Grüße"));
    EXPECT_EQ(FileName::fromBytes("\xff\xfe").string(), std::nullopt);
    EXPECT_EQ(FileName::fromBytes("\xff\xfe").debugDescription(), "<fffe>");
    EXPECT_EQ(FileName::fromString("a.txt").debugDescription(), "\"a.txt\"");
    // Each sequence breaks a different UTF-8 rule: an overlong form, a surrogate, a value past the
    // last code point, and a sequence cut short.
    for (const char* invalid : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(isValidUTF8(invalid)) << invalid;
    EXPECT_TRUE(isValidUTF8("\xf0\x9f\x98\x80"));
}

TEST(FskitPlatform, GatesAndSecurityScopeCanBeSetForTests) {
    EXPECT_TRUE(Platform::isAtLeast(26, 0));
    EXPECT_TRUE(Platform::isAtLeast(27, 0));
    long before = securityScopedAccessCount();
    EXPECT_TRUE(Platform::startAccessingSecurityScopedResource("/tmp/x"));
    EXPECT_EQ(securityScopedAccessCount(), before + 1);
    Platform::stopAccessingSecurityScopedResource("/tmp/x");
    EXPECT_EQ(securityScopedAccessCount(), before);
    {
        ScopedPlatformOverride older(Platform::Version{26, 1}, true);
        EXPECT_TRUE(Platform::isAtLeast(26, 0));
        EXPECT_FALSE(Platform::isAtLeast(27, 0));
        // A refused start must leave the count alone, so it needs no matching stop.
        EXPECT_FALSE(Platform::startAccessingSecurityScopedResource("/tmp/x"));
        EXPECT_EQ(securityScopedAccessCount(), before);
    }
    // The override ends with its block, and the version seen before it is back.
    EXPECT_TRUE(Platform::isAtLeast(27, 0));
}

// Gives each test a new folder with two files: source_ starts with the magic of the in-memory
// volume, other_ does not.
class FskitVerbs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessarine-verbs-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        directory_ = pattern;
        source_ = directory_ + "/volume.tvc";
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a verb opens it.
        std::ofstream(source_) << testing::kMemoryVolumeMagic;
        other_ = directory_ + "/other.bin";
        std::ofstream(other_) << "not a volume\n";
        // Makes a new file system on each call. A test that wants to inspect the instance
        // afterwards replaces this factory.
        environment_.makeFileSystem = [] { return std::make_shared<testing::MemoryFileSystem>(); };
        environment_.ownsProcess = false;
        environment_.printLine = [this](const std::string& line) { lines_.push_back(line); };
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    int run(std::vector<std::string> arguments) {
        // Without this, lines of an earlier run in the same test would be counted with those of
        // the latest one.
        lines_.clear();
        return runHost(arguments, environment_);
    }

    std::string directory_, source_, other_;
    HostEnvironment environment_;
    std::vector<std::string> lines_;
};

TEST_F(FskitVerbs, ProbeCheckAndFormatPrintTheirLinesAndExitStatuses) {
    EXPECT_EQ(run({"probe", source_}), 0);
    // An ASSERT, because indexing lines_[0] below is undefined when nothing was printed.
    ASSERT_EQ(lines_.size(), 1u);
    auto usable = nlohmann::json::parse(lines_[0]);
    EXPECT_EQ(usable["result"], "usable");
    EXPECT_EQ(usable["name"], "Test Volume");

    EXPECT_EQ(run({"probe", other_}), 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines_[0])["result"], "notRecognized");

    // Status 1 means the file was read but not recognized; 2 means it could not be probed, and the
    // line then carries ok and an errno code.
    EXPECT_EQ(run({"probe", directory_ + "/missing"}), 2);
    ASSERT_EQ(lines_.size(), 1u);
    auto missing = nlohmann::json::parse(lines_[0]);
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["code"], ENOENT);

    EXPECT_EQ(run({"check", source_}), 0);
    EXPECT_EQ(lines_, std::vector<std::string>{"Test volume header OK"});
    EXPECT_EQ(run({"check", other_}), 1);

    // Formatting is refused even for a file that check has just accepted.
    EXPECT_EQ(run({"format", source_}), 1);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "Tessarine containers are created by the Tessarine Mount app, not formatted in place.");
}

TEST_F(FskitVerbs, MalformedCommandsAreUsageErrors) {
    // The files named here exist, so the rejection has to come from the arguments themselves. An
    // image stands in for the source path: mount with only an image lacks its mount point, and an
    // image plus a source path, a second image or a source descriptor names the source twice.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", source_},
        {"probe"},
        {"probe", source_, other_},
        {"mount", source_},
        {"mount", "-x", source_, directory_},
        {"mount", source_, directory_, "--ready-fd"},
        {"mount", source_, directory_, "--ready-fd", "seven"},
        {"mount", "-o"},
        {"probe", "--image"},
        {"probe", "--image", source_, other_},
        {"probe", "--image", source_, "--image", other_},
        {"probe", "--image", source_, "--source-fd", "0"},
        {"mount", "--image", source_},
        {"mount", "--image", source_, source_, directory_},
    };
    for (const auto& arguments : cases)
        EXPECT_EQ(run(arguments), kHostExitUsage) << ::testing::PrintToString(arguments);
}

TEST_F(FskitVerbs, AnImageReachesTheModuleAsABlockDeviceOfItsFile) {
    // One shared instance, so that its record can still be read after the runs.
    auto fileSystem = std::make_shared<testing::MemoryFileSystem>();
    environment_.makeFileSystem = [fileSystem] { return fileSystem; };
    struct Case {
        std::string image;
        int status;
        std::string result;
        int code;  // of the error line, when there is one
    };
    const std::vector<Case> cases = {
        {source_, 0, "usable", 0},
        {other_, 1, "notRecognized", 0},
        {directory_, 2, "", ENODEV},
        {directory_ + "/missing", 2, "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(run({"probe", "--image", c.image}), c.status);
        ASSERT_EQ(lines_.size(), 1u);
        const auto line = nlohmann::json::parse(lines_[0]);
        if (c.code) {
            EXPECT_EQ(line["ok"], false);
            EXPECT_EQ(line["code"], c.code);
        } else {
            EXPECT_EQ(line["result"], c.result);
            if (c.status == 0) {
                EXPECT_EQ(line["name"], "Test Volume");
            }
        }
    }
    // Only the two files reached the module, each as a block device.
    EXPECT_EQ(fileSystem->record()->resourceTypesSnapshot(), std::vector<std::string>(2, "FSBlockDeviceResource"));
}

TEST(FskitImageFileResource, ReadsTheFileAndRefusesWrites) {
    char pattern[] = "/tmp/tessarine-image-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string directory = pattern;
    const std::string path = directory + "/disk.tvmproxy";
    std::string contents(3 * 512 + 100, '\0');
    // The pattern repeats only after 256 bytes, so a read that starts a few bytes off does not
    // compare equal.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = char(i * 7 + 3);
    std::ofstream(path, std::ios::binary) << contents;
    // A file its owner may write stays a read-only device.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto opened = ImageFileResource::open(path, fd);
    ASSERT_TRUE(opened.ok());
    auto& image = *opened.value();
    EXPECT_EQ(image.bsdName(), "disk.tvmproxy");
    EXPECT_EQ(image.blockSize(), 512u);
    EXPECT_EQ(image.blockCount(), 3u);  // whole blocks only
    EXPECT_FALSE(image.isWritable());

    std::string read(600, '\0');
    // Bytes 1000 to 1599 cross the end of the last whole block at 1536 but stay inside the 1636
    // bytes of the file: reads are bounded by the file's length, not by blockCount.
    ASSERT_TRUE(image.read(read.data(), 1000, read.size()).ok());
    EXPECT_EQ(read, contents.substr(1000, 600));
    // Starts at 1626 and asks for 20 bytes where 10 remain. The result is EIO, not a short read.
    EXPECT_EQ(image.read(read.data(), contents.size() - 10, 20).error().code, EIO);
    EXPECT_EQ(image.write("x", 0, 1).error().code, EROFS);
    EXPECT_EQ(image.delayedMetadataWrite("x", 0, 1).error().code, EROFS);
    // Reads the file back to show that the refused writes changed nothing.
    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), contents);

    const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(ImageFileResource::open(directory, folder).error().code, ENODEV);
    std::filesystem::remove_all(directory);
}

TEST_F(FskitVerbs, WaitForHostExitWaitsForTheHostLock) {
    std::string lockPath = hostLockPath(directory_);
    ASSERT_FALSE(lockPath.empty());
    EXPECT_EQ(lockPath.rfind(".lock"), lockPath.size() - 5);
    // The 7 skips "/hosts/" itself. directory_ contains slashes, and none of them may survive in
    // the lock's file name.
    EXPECT_EQ(lockPath.find('/', lockPath.rfind("/hosts/") + 7), std::string::npos) << "one file name: " << lockPath;
    // O_CREAT makes the file but not its folder, so the folder must exist once hostLockPath has
    // returned.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, not to the process, so it also holds off
    // another open of the same file from within this test.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(waitForHostExit(directory_, std::chrono::milliseconds(50)));
    // Started only after the timed-out wait, so that wait surely met a held lock. Closing the sole
    // descriptor releases the lock; the 30 seconds below are an upper limit, not the expected
    // delay.
    std::thread releaser([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
    });
    EXPECT_TRUE(waitForHostExit(directory_, std::chrono::seconds(30)));
    releaser.join();
    unlink(lockPath.c_str());
    struct stat info {};
    ASSERT_EQ(stat(lockPath.substr(0, lockPath.rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessarine::fskit
