/*
 * Checks the pieces a native mount hands to its helpers: hidden credentials that can be taken
 * once, the lifecycle lock and the process that holds it, path and hex texts, resolved file
 * access, and key file descriptors. Work that may block is sent to a worker thread with
 * offMainThread, and one test shows the refusal on the main thread. Whether a lock is held is
 * asked from outside, by the flock program, and whether a descriptor is open is asked of the
 * kernel.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/native/helper_records.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine {
namespace {

TEST(PendingHiddenOpeningCredentials, TakesOnceAndNeverOnTheMainThread) {
    std::vector<StorageHiddenCredential> given(2);
    given[0].password = "one";
    given[1].password = "two";
    PendingHiddenOpeningCredentials box(std::move(given));
    // The helper wants an exception pointer, so the lambda catches what take() throws and hands it
    // over; a null pointer would mean that nothing was thrown.
    EXPECT_EQ(testing::posixCodeOf([&] {
                  try {
                      box.take();
                  } catch (...) {
                      return std::current_exception();
                  }
                  return std::exception_ptr();
              }()),
              EDEADLK);
    std::vector<StorageHiddenCredential> taken;
    // The refused call above must not have used up the box: both credentials are still there, in
    // their order.
    testing::offMainThread([&] { taken = box.take(); });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].password, "two");
    int second = 0;
    testing::offMainThread([&] {
        try {
            box.take();
        } catch (const PlatformError& error) {
            second = error.errorCode();
        }
    });
    // A second take reports EALREADY and does not return an empty list, which could pass for no
    // hidden credentials.
    EXPECT_EQ(second, EALREADY);
}

TEST(NativeTVCLifecycleOwner, HandOffEndsTheOwnersInputThenFreesTheLock) {
    testing::VolumeTestFolder folder;
    ::chmod(folder.path().c_str(), 0700);
    const Uuid request = randomUuid();
    std::shared_ptr<NativeTVCLifecycleLock> lock;
    // The lock is made on a worker thread and kept past it; it belongs to the shared pointer, not
    // to the thread.
    testing::offMainThread(
        [&] { lock = NativeTVCLifecycleLock::acquire(StorageURL::fileURL(folder.path()), request); });
    const std::string lockFile = folder.path() + "/" + request.text() + ".lock";
    ASSERT_TRUE(std::filesystem::exists(lockFile));
    const std::string flock = testing::findProgram("flock");
    if (flock.empty()) GTEST_SKIP() << "flock is not installed";
    // With -n, flock does not wait: it exits with a failure while the lock is held, and runs true
    // and exits with 0 once it is free.
    EXPECT_NE(testing::runProgram({flock, "-n", lockFile, "true"}), 0);

    // The owner answers, reads its input to the end, then says so.
    const std::string seen = folder.path() + "/eof";
    const int errorLog = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(errorLog, 0);
    // The shell stands in for the helper. It prints its ready line, then cat blocks until its
    // input ends, so the file at seen can appear only after the hand-off.
    std::shared_ptr<NativeTVCLifecycleOwner> owner = NativeTVCLifecycleOwner::start(
        "/bin/sh", {"-c", "printf 'READY\\n'; cat >/dev/null; echo done > '" + seen + "'"}, errorLog, lock);
    ::close(errorLog);
    // Drops the test's own share. The lock must now live through the owner alone, which the second
    // flock run confirms.
    lock.reset();
    // Gives the script time to go wrong: had its input ended already, the file would be there by
    // now.
    usleep(100 * 1000);
    EXPECT_FALSE(std::filesystem::exists(seen));
    EXPECT_NE(testing::runProgram({flock, "-n", lockFile, "true"}), 0);

    owner->handOff();
    // Waiting for the exit comes before the checks, so the script has written its file and the
    // lock has been let go.
    const int status = owner->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(seen));
    EXPECT_EQ(testing::runProgram({flock, "-n", lockFile, "true"}), 0);
    owner->handOff();  // a second hand-off does nothing

    const std::vector<uint8_t> identity{0, 171, 255};
    // The identity goes as Base64: bytes 0, 171, 255 are the bits 000000 001010 101111 111111, the
    // values 0, 10, 47 and 63, which give A, K, v and /.
    EXPECT_EQ(NativeTVCLifecycleOwner::retireArguments(request, identity),
              (std::vector<std::string>{"--retire-native-tvc", request.text(), "AKv/"}));
}

TEST(NativeHelperRecords, RawNamespacePathsAndHexText) {
    const Uuid session = randomUuid();
    const std::string root = "/media/u";
    // Letters directly before and after the identifier show that it need only occur in the name
    // after the prefix.
    const std::string raw = root + "/Tessarine RAW x" + session.text() + "y";
    EXPECT_TRUE(isRawNamespaceMountPath(raw, session, root));
    // The path must be a direct child of the root, written plainly. A trailing slash, a step back
    // up or a deeper folder is refused even though the session's identifier is in it.
    EXPECT_FALSE(isRawNamespaceMountPath(raw + "/", session, root));
    EXPECT_FALSE(isRawNamespaceMountPath(raw + "/..", session, root));
    EXPECT_FALSE(isRawNamespaceMountPath(raw + "/deeper", session, root));
    EXPECT_FALSE(isRawNamespaceMountPath(root + "/Tessarine RAW " + randomUuid().text(), session, root));
    EXPECT_FALSE(isRawNamespaceMountPath(root + "/Tessarine " + session.text(), session, root));

    const std::vector<uint8_t> bytes{0, 171};
    // One text for each byte, always two lower-case digits: 0 is padded to 00, and 171 is 10 * 16
    // + 11, so ab.
    EXPECT_EQ(hexString(bytes), (std::vector<std::string>{"00", "ab"}));
}

TEST(NativeHelperRecords, SecurityScopedAccessResolvesTheFile) {
    testing::VolumeTestFolder folder;
    const std::string file = folder.path() + "/f.tvc";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(file, folder.path() + "/link.tvc");
    std::shared_ptr<SecurityScopedURLAccess> access;
    testing::offMainThread(
        [&] { access = makeSecurityScopedURLAccess(StorageURL::fileURL(folder.path() + "/link.tvc"), true); });
    // The link is followed when the access is made, so the URL names the file itself and not the
    // link.
    EXPECT_EQ(access->url.path(), file);
    int code = 0;
    try {
        makeSecurityScopedURLAccess(StorageURL::fileURL(folder.path() + "/none.tvc"), false);
    } catch (const PlatformError& error) {
        code = error.errorCode();
    }
    // A missing file fails when the access is made, not at a later use.
    EXPECT_EQ(code, ENOENT);
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

TEST(NativeHelperRecords, HiddenCredentialDescriptorsStayOpenOnlyInsideTheBody) {
    testing::VolumeTestFolder folder;
    auto keyFile = [&](const std::string& name) {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path) << name;
        // Filled in on the worker thread and copied out afterwards; the optional lets it be
        // declared before there is a value.
        std::optional<TVCKeyFileCapability> capability;
        testing::offMainThread([&] { capability.emplace(TVCKeyFileCapability::fromSelectedPath(path)); });
        return *capability;
    };
    std::vector<StorageHiddenCredential> credentials(2);
    // One key file here, and a key file with a private key below: three descriptors for two
    // entries.
    credentials[0] = {"first", {keyFile("k1")}, {}};
    credentials[1] = {"second", {keyFile("k2")}, {keyFile("p2")}};

    // Declared outside the call, so that the test can see the list emptied once the body has
    // returned.
    std::vector<HiddenCredentialDescriptors> made;
    std::vector<int32_t> seen;
    size_t entries = 0;
    testing::offMainThread([&] {
        entries = withHiddenCredentialDescriptors(
            std::span<const StorageHiddenCredential>(credentials), 0, made,
            [&](std::vector<HiddenCredentialDescriptors>& list) {
                for (const auto& entry : list) {
                    // Only the numbers are kept; they are of use after the call just to ask
                    // whether they are closed.
                    seen.insert(seen.end(), entry.keyFiles.begin(), entry.keyFiles.end());
                    seen.insert(seen.end(), entry.privateKeys.begin(), entry.privateKeys.end());
                }
                EXPECT_EQ(list[1].password, "second");
                // The body's result is passed on as the result of the whole call.
                return list.size();
            });
    });
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(made.empty());
    // F_GETFD fails on a number that is not open, so -1 shows that each descriptor was closed.
    for (int32_t fd : seen) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
}

}  // namespace
}  // namespace tessarine
