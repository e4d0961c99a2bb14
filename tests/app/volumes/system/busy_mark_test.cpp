/*
 * Runs the live storage-file operations that read, claim, clear and authenticate in-use marks
 * against real container files. MarkedContainer supplies a container already marked "M:Other"; its
 * access() records which file was inspected, and its mark() reads the stored name back, so a test
 * can show that a refused call changed nothing. Calls are awaited into outcomes, and posixCodeOf
 * turns their errors into the codes compared here. OtherLockHolder has a second process lock the
 * file for the EBUSY cases, and must be gone before a call is expected to get past the lock.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "tests/app/volumes/system/system_test_support.h"

extern char** environ;

namespace tessarine {
namespace {

using testing::await;
using testing::offMainThread;
using testing::posixCodeOf;

// The descriptors of this process, without the event descriptors that the
// runtime's pool threads make as they start.
size_t openDescriptorCount() {
    // The iterator's own descriptor is listed and counted too, so only the difference between two
    // counts means anything.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // rfind from position 0 tests the prefix alone: "anon_inode:[eventfd]" gives 0 and is left
        // out, "socket:[7]" gives npos and counts. A link that can't be read gives an empty string
        // and counts.
        count += std::filesystem::read_symlink(entry.path(), ignored).string().rfind("anon_inode:", 0) != 0;
    }
    return count;
}

// `flock -n <path> sleep 30`, stopped and reaped when the holder goes.
class OtherLockHolder {
public:
    explicit OtherLockHolder(const std::string& path) : path_(path) {
        const char* argv[] = {"/usr/bin/flock", "-n", path.c_str(), "sleep", "30", nullptr};
        // A group of its own: the sleep inherits the locked descriptor.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's group id its own pid, which lets the destructor signal the
        // whole group as -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        // Wait until the lock is taken.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            // Polls for up to 500 x 10 ms, about five seconds; after that held_ stays false.
            if (!lockIsFree()) {
                held_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // flock locks belong to an open file description, so a fresh open conflicts with any other
    // holder, and the close gives back a lock won by the trial. A file that can't be opened counts
    // as not free.
    bool lockIsFree() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    }
    ~OtherLockHolder() {
        // With pid_ at -1 the kill below would name process 1, so a failed spawn has to leave
        // here.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        // Only flock is our child to reap; the sleep is a grandchild, and its end shows only in
        // the lock coming free.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The sleep of the group holds the lock until it is gone as well.
        for (int i = 0; i < 500 && !lockIsFree(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // To be asserted before expecting EBUSY; otherwise the expectation says nothing about the
    // lock.
    bool held() const { return held_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool held_ = false;
};

// Writes an in-use mark as another holder leaves it: the marker byte 0x42 at
// offset 0 and the name in UTF-16LE at offset 15 (ASCII names only here).
void plantMark(const std::string& path, const std::string& name) {
    const uint8_t marker = 0x42;
    // Room for 14 UTF-16 units. "M:Other" puts 'M' at file offset 15 and ':' at 17, and the zeros
    // after its 7 units wipe the rest of a longer earlier name.
    std::vector<uint8_t> units(28, 0);
    for (size_t i = 0; i < name.size() && i < 14; ++i) units[2 * i] = static_cast<uint8_t>(name[i]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &marker, 1, 0), 1);
    ASSERT_EQ(::pwrite(fd, units.data(), units.size(), 15), static_cast<ssize_t>(units.size()));
    ::close(fd);
}

// The members are initialised in this order, and each needs the one before it: url is built from
// path, path from folder.
struct MarkedContainer {
    testing::VolumeTestFolder folder;
    std::string path = folder.path() + "/x.tvc";
    StorageURL url = StorageURL::fileURL(path);

    MarkedContainer() {
        testing::makeContainer(path);
        plantMark(path, "M:Other");
    }
    StorageSourceAccess access() const {
        StorageSourceAccess vetted;
        offMainThread([&] { vetted = StorageSourceAccess::inspect(url, false); });
        return vetted;
    }
    std::optional<std::string> mark() const {
        std::optional<std::string> stored;
        offMainThread([&] { stored = StorageSession::busiedName(path); });
        return stored;
    }
};

// The cases alter one condition at a time and leave the others right, so each code can be traced
// to its own check.
TEST(LiveBusyMark, ClaimTakesOverOnlyTheConfirmedMarkOfTheVerifiedFile) {
    MarkedContainer c;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    const StorageSourceAccess access = c.access();
    testing::Outcome<std::vector<uint8_t>> proved = await(system.storageFile->authenticateBusyTVC(c.url, "pw", {}, {}));
    ASSERT_FALSE(proved.error) << posixCodeOf(proved.error);
    const std::vector<uint8_t> digest = *proved.value;
    ASSERT_EQ(digest.size(), 32u);
    // For refusals only: a negative code is reported as an unexpected error. The claim that should
    // succeed is made directly at the end.
    auto claim = [&](std::string expected, std::vector<uint8_t> headerDigest) {
        const std::exception_ptr error =
            await(system.storageFile->claimBusyTVC(c.url, access, expected, "M:Mine", headerDigest)).error;
        const int code = posixCodeOf(error);
        if (code < 0) ADD_FAILURE() << testing::describeError(error);
        return code;
    };

    {
        // The inner scope matters: the holder's destructor waits for the lock to come free, or the
        // claims below could meet EBUSY in place of ESTALE.
        OtherLockHolder holder(c.path);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(claim("M:Other", digest), EBUSY);
    }
    EXPECT_EQ(claim("M:Someone Else", digest), ESTALE);
    std::vector<uint8_t> otherDigest = digest;
    // One flipped bit, same length. The next two claims pass a 31-byte prefix and an empty digest,
    // so neither a partial match nor a missing digest is accepted.
    otherDigest[7] ^= 1;
    EXPECT_EQ(claim("M:Other", otherDigest), ESTALE);
    EXPECT_EQ(claim("M:Other", std::vector<uint8_t>(digest.begin(), digest.end() - 1)), ESTALE);
    EXPECT_EQ(claim("M:Other", {}), ESTALE);
    // None of the five refusals has touched the mark.
    EXPECT_EQ(c.mark(), "M:Other");

    // Every check passes: the full edition's engine writes the mark.
    const std::exception_ptr written =
        await(system.storageFile->claimBusyTVC(c.url, access, "M:Other", "M:Mine", digest)).error;
    EXPECT_FALSE(written) << testing::describeError(written);
    EXPECT_EQ(c.mark(), "M:Mine");
}

TEST(LiveBusyMark, ClaimRefusesAFileReplacedByACopy) {
    MarkedContainer c;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    const StorageSourceAccess access = c.access();
    const std::vector<uint8_t> digest = *await(system.storageFile->authenticateBusyTVC(c.url, "pw", {}, {})).value;
    const std::string copy = c.folder.path() + "/copy.tvc";
    // The copy has the same header and mark, so name and digest still match and only the file's
    // identity differs. It is made while the original exists, so the two can't share an inode
    // number.
    std::filesystem::copy_file(c.path, copy);
    std::filesystem::rename(copy, c.path);

    testing::Outcome<void> claimed =
        await(system.storageFile->claimBusyTVC(c.url, access, "M:Other", "M:Mine", digest));
    EXPECT_EQ(posixCodeOf(claimed.error), ESTALE);
    EXPECT_EQ(c.mark(), "M:Other");
}

TEST(LiveBusyMark, ClearOwnedMarkClearsOnlyAnExactMatchOfTheSameFile) {
    MarkedContainer c;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    const StorageSourceAccess access = c.access();
    auto clear = [&](std::string mark, std::optional<StorageSourceAccess::Identity> identity) {
        return await(system.storageFile->clearOwnedBusyMark(c.path, mark, identity));
    };
    auto answer = [&](std::string mark, std::optional<StorageSourceAccess::Identity> identity) {
        testing::Outcome<bool> outcome = clear(mark, identity);
        if (outcome.error) ADD_FAILURE() << testing::describeError(outcome.error);
        // An error yields true, so the EXPECT_FALSE callers fail on it as well.
        return outcome.value.value_or(true);
    };

    EXPECT_FALSE(answer("M:Mine", access.identity));
    // One letter short of the stored name. With no identity given, the name alone has to decide,
    // and a prefix is not enough.
    EXPECT_FALSE(answer("M:Othe", std::nullopt));
    EXPECT_EQ(c.mark(), "M:Other");
    StorageSourceAccess::Identity another = access.identity;
    // The right name on the wrong file is an error, whereas a wrong name above is just the answer
    // false.
    another.inode += 1;
    EXPECT_EQ(posixCodeOf(clear("M:Other", another).error), ESTALE);
    {
        OtherLockHolder holder(c.path);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(posixCodeOf(clear("M:Other", access.identity).error), EBUSY);
    }
    // Has to come last among these calls, as it removes the mark that the others rely on.
    testing::Outcome<bool> cleared = clear("M:Other", access.identity);
    ASSERT_FALSE(cleared.error) << testing::describeError(cleared.error);
    EXPECT_TRUE(*cleared.value);
    EXPECT_EQ(c.mark(), std::nullopt);

    // The blocking bodies refuse the main thread.
    try {
        // Called directly, without await, so that it runs on the test's own thread, the main one.
        clearOwnedStorageMark(c.path, "M:Other", std::nullopt);
        ADD_FAILURE() << "ran on the main thread";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EDEADLK);
    }
}

TEST(LiveBusyMark, AuthenticationNeedsAWholeHeaderAndTheRightPassword) {
    testing::VolumeTestFolder folder;
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    const std::string shortFile = folder.path() + "/short.tvc";
    {
        std::ofstream out(shortFile, std::ios::binary);
        out << std::string(4000, 'a');
    }
    EXPECT_EQ(
        posixCodeOf(await(system.storageFile->authenticateBusyTVC(StorageURL::fileURL(shortFile), "pw", {}, {})).error),
        EIO);
    EXPECT_EQ(posixCodeOf(await(system.storageFile->authenticateBusyTVC(
                                    StorageURL::fileURL(folder.path() + "/none.tvc"), "pw", {}, {}))
                              .error),
              ENOENT);

    const std::string path = folder.path() + "/c.tvc";
    testing::makeContainer(path);
    // Taken after the calls above, so anything a first call leaves open for good is already in the
    // number.
    const size_t before = openDescriptorCount();
    EXPECT_TRUE(await(system.storageFile->verifyPassword(path, "pw", true)).done);
    EXPECT_EQ(openDescriptorCount(), before);
    // The failing path must close its descriptors too, hence the same count is expected again
    // afterwards.
    testing::Outcome<void> wrong = await(system.storageFile->verifyPassword(path, "wrong", true));
    ASSERT_TRUE(wrong.error);
    try {
        std::rethrow_exception(wrong.error);
    } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Kind::invalidPassword);
    } catch (...) {
        ADD_FAILURE() << "not a storage error";
    }
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(await(system.storageFile->authenticateBusyTVC(StorageURL::fileURL(path), "wrong", {}, {})).error);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(LiveBusyMark, MarksAreReadAndFittedThroughTheEngine) {
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/m.tvc";
    testing::makeContainer(path);
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    // The outer value() throws if the call itself failed; the inner nullopt is the real answer, no
    // mark.
    EXPECT_EQ(await(system.storageFile->busiedName(path)).value.value(), std::nullopt);
    plantMark(path, "M:Here");
    EXPECT_EQ(await(system.storageFile->busiedName(path)).value.value(), "M:Here");
    const std::string fitted = await(system.storageFile->normalizeBusyMark(path, std::string(600, 'n'))).value.value();
    // 14 characters is what fits the 28-byte name field that plantMark writes.
    EXPECT_LE(fitted.size(), 14u);
}

}  // namespace
}  // namespace tessarine
