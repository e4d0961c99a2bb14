#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/creation/prepared_tvc_file_system.h"
#include "engine/creation/tvc_hidden_creation_info.h"
#include "engine/interface/errors/tvc_hidden_creation_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/random/random_uuid.h"
#include "tests/engine/creation/full/fake_hidden_engine.h"
#include "tests/engine/creation/full/prepared_formatting_fixture.h"
#include "tests/support/interface_support.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using creation_test::FakeHiddenEngine;
using F = TVCNativeFileSystem;

// TMPDIR pointed at a folder of the test's own, so that the workspaces and
// scratch files it leaves (or not) can be counted.
class HiddenScratchFolder {
public:
    HiddenScratchFolder() {
        if (const char* earlier = std::getenv("TMPDIR")) earlier_ = earlier;
        setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    ~HiddenScratchFolder() {
        if (earlier_)
            setenv("TMPDIR", earlier_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    size_t entries() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.path())) ++count;
        return count;
    }

private:
    testing::TemporaryFolder folder_;
    std::optional<std::string> earlier_;
};

// An open file to stand for the container.
class HiddenContainerFile {
public:
    HiddenContainerFile() : fd_(::open(folder_.file("container.tvc").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~HiddenContainerFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    testing::TemporaryFolder folder_;
    int fd_;
};

TVCCredential passwordOnly(const std::string& password) { return {password, {}, {}}; }

template <class Body>
int hiddenPosixCode(Body&& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

TEST(HiddenCreation, EngineResultsMapToTheirErrors) {
    EXPECT_NO_THROW(TVCHiddenCreationInfo::throwIfFailed({0, 0}));
    EXPECT_THROW(TVCHiddenCreationInfo::throwIfFailed({1, ECANCELED}), CancellationError);
    try {
        TVCHiddenCreationInfo::throwIfFailed({4, 2});
        ADD_FAILURE();
    } catch (const TVCHiddenCreationError& error) {
        EXPECT_EQ(error, TVCHiddenCreationError::hiddenVolumePasswordRequired());
    }
    try {
        TVCHiddenCreationInfo::throwIfFailed({4, 3});
        ADD_FAILURE();
    } catch (const TVCHiddenCreationError& error) {
        EXPECT_EQ(error.description(), "The password belongs to a hidden volume. Enter the main volume password.");
    }
    for (TVMTVCResult other : {TVMTVCResult{1, EROFS}, TVMTVCResult{4, 1}, TVMTVCResult{2, -5}, TVMTVCResult{1, 5}}) {
        try {
            TVCHiddenCreationInfo::throwIfFailed(other);
            ADD_FAILURE();
        } catch (const TVCSectorFailure& failure) {
            EXPECT_EQ(failure.domain, other.domain);
            EXPECT_EQ(failure.code, other.code);
            EXPECT_FALSE(failure.underlying);
            EXPECT_FALSE(failure.diagnosticID);
        }
    }
}

TEST(HiddenCreation, InspectLaysOutMainThenProtectedAndCopiesTheRoom) {
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    engine.filled = {1000, 900, 100, 32, 512};
    const TVCCredential protectedParts[] = {passwordOnly("p1"), passwordOnly("p2")};
    const TVCHiddenCreationInfo room =
        TVCHiddenCreationInfo::inspect(container.fd(), passwordOnly("main"), protectedParts);
    EXPECT_EQ(room, (TVCHiddenCreationInfo{1000, 900, 100, 32, 512}));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].passwords, (std::vector<std::string>{"main", "p1", "p2"}));
    EXPECT_EQ(engine.calls[0].protectingCount, 2u);
    EXPECT_TRUE(engine.calls[0].protectingKeysGiven);
    EXPECT_FALSE(engine.calls[0].controlGiven);

    TVCHiddenCreationInfo::addPassword(container.fd(), passwordOnly("main"), passwordOnly("hidden"),
                                       passwordOnly("new"), {});
    ASSERT_EQ(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[1].passwords, (std::vector<std::string>{"main", "hidden", "new"}));
    EXPECT_FALSE(engine.calls[1].protectingKeysGiven);

    engine.answer = {4, 3};
    EXPECT_THROW(TVCHiddenCreationInfo::inspect(container.fd(), passwordOnly("hidden"), {}), TVCHiddenCreationError);
    engine.answer = {4, 2};
    EXPECT_THROW(TVCHiddenCreationInfo::addMainPassword(container.fd(), passwordOnly("main"), passwordOnly("n"), {}),
                 TVCHiddenCreationError);
}

TEST(HiddenCreation, NamedCredentialsWithPrivateKeysAreRefusedBeforeTheEngine) {
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    const TVCCredential withKey{"main", {}, {container.fd()}};
    const TVCCredential protectedWithKey[] = {withKey};
    EXPECT_EQ(hiddenPosixCode([&] { TVCHiddenCreationInfo::inspect(container.fd(), withKey, {}); }), ENOTSUP);
    EXPECT_EQ(hiddenPosixCode([&] {
                  TVCHiddenCreationInfo::addPassword(container.fd(), passwordOnly("m"), passwordOnly("h"), withKey, {});
              }),
              ENOTSUP);
    EXPECT_EQ(hiddenPosixCode([&] {
                  TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), withKey, {}, 32ull << 20,
                                                F::automatic, {});
              }),
              ENOTSUP);
    EXPECT_TRUE(engine.calls.empty());
    // A protected part may carry private keys.
    EXPECT_NO_THROW(TVCHiddenCreationInfo::inspect(container.fd(), passwordOnly("main"), protectedWithKey));
    EXPECT_EQ(engine.calls.size(), 1u);
    testing::ScopedMainThread mainThread;
    EXPECT_EQ(hiddenPosixCode([&] { TVCHiddenCreationInfo::inspect(container.fd(), passwordOnly("m"), {}); }), EDEADLK);
}

TEST(HiddenCreation, CancellationWins) {
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    TVCSectorOpenCancellation token(randomUuid(), [] { return false; });
    engine.duringCreation = [&](const TVMTVCReadOnlyIO*, const TVMTVCOpenControl* control) {
        EXPECT_TRUE(control);
        token.cancel();
    };
    EXPECT_THROW(TVCHiddenCreationInfo::inspect(container.fd(), passwordOnly("main"), {}, &token), CancellationError);
    EXPECT_TRUE(engine.calls.at(0).controlGiven);
    // An already cancelled token stops creation before the engine.
    engine.calls.clear();
    EXPECT_THROW(TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {}, 32ull << 20,
                                               F::automatic, {}, &token),
                 CancellationError);
    EXPECT_TRUE(engine.calls.empty());
}

TEST(HiddenCreation, AutomaticGoesStraightToTheEngineAndBadSizesMakeNoWorkspace) {
    HiddenScratchFolder scratch;
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    engine.filled = {1, 2, 3, 4, 5};
    const int32_t publicKeys[] = {container.fd()};
    EXPECT_EQ(TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {}, 32ull << 20,
                                            F::automatic, publicKeys),
              (TVCHiddenCreationInfo{1, 2, 3, 4, 5}));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].passwords, (std::vector<std::string>{"m", "n"}));
    EXPECT_FALSE(engine.calls[0].imageGiven);
    EXPECT_EQ(engine.calls[0].scratchFd, -1);
    EXPECT_EQ(engine.calls[0].randomCount, 128u);
    EXPECT_EQ(engine.calls[0].size, 32ull << 20);
    EXPECT_EQ(engine.calls[0].publicKeyCount, 1u);
    // APFS sizes are whole blocks of 4096 bytes.
    EXPECT_EQ(hiddenPosixCode([&] {
                  TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {},
                                                (128ull << 20) + 512, F::apfs, {});
              }),
              EINVAL);
    EXPECT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(scratch.entries(), 0u);
}

TEST(HiddenCreation, PreparedImagesReachTheEngineAndGo) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    HiddenScratchFolder scratch;
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    struct Case {
        F fileSystem;
        uint64_t size;
        bool scratchFile;
    };
    for (const Case& c : {Case{F::exfat, 8ull << 20, false}, Case{F::apfs, 128ull << 20, true}}) {
        SCOPED_TRACE(std::string(TVCNativeFileSystems::rawValue(c.fileSystem)));
        engine.calls.clear();
        std::string root;
        engine.duringCreation = [&](const TVMTVCReadOnlyIO* image, const TVMTVCOpenControl*) {
            ASSERT_TRUE(image);
            auto* prepared = static_cast<PreparedTVCFileSystem*>(image->context);
            root = prepared->root();
            EXPECT_EQ(image->read, &PreparedTVCFileSystem::readImage);
            EXPECT_EQ(image->verify(image->context), 0);
        };
        EXPECT_NO_THROW(TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {}, c.size,
                                                      c.fileSystem, {}));
        ASSERT_EQ(engine.calls.size(), 1u);
        EXPECT_TRUE(engine.calls[0].imageGiven);
        EXPECT_EQ(engine.calls[0].imageLength, c.size);
        EXPECT_EQ(engine.calls[0].scratchFd >= 0, c.scratchFile);
        EXPECT_EQ(engine.calls[0].scratchWasNameless, c.scratchFile);
        EXPECT_FALSE(root.empty());
        EXPECT_TRUE(creation_test::loopsBackedBy(root + "/Empty.sparseimage").empty());
        EXPECT_EQ(scratch.entries(), 0u);
    }
}

TEST(HiddenCreation, AnImageThatCannotBeClosedAfterSuccessIsReported) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    HiddenScratchFolder scratch;
    HiddenContainerFile container;
    FakeHiddenEngine engine;
    std::string root, image;
    // Another device takes the image while the engine works: detach refuses
    // to clear a device it did not attach.
    engine.duringCreation = [&](const TVMTVCReadOnlyIO* record, const TVMTVCOpenControl*) {
        root = static_cast<PreparedTVCFileSystem*>(record->context)->root();
        image = root + "/Empty.sparseimage";
        testing::runProgram({"losetup", "-r", "-f", image});
    };
    try {
        TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {}, 8ull << 20, F::exfat,
                                      {});
        ADD_FAILURE() << "creation passed";
    } catch (const HiddenFilesystemPreparationError& error) {
        EXPECT_EQ(error.detail.rfind("The volume operation finished, but its temporary formatter image could not be "
                                     "closed. Do not repeat creation. The temporary image contains no user data.\n" +
                                         root + "\n",
                                     0),
                  0u)
            << error.detail;
    }
    for (const std::string& device : creation_test::loopsBackedBy(image))
        testing::runProgram({"losetup", "-d", device});
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    EXPECT_TRUE(creation_test::loopsBackedBy(image).empty());
}

TEST(HiddenCreation, TheRealEngineRefusesAndTheWorkspaceGoes) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    HiddenScratchFolder scratch;
    HiddenContainerFile container;
    try {
        TVCHiddenCreationInfo::create(container.fd(), passwordOnly("m"), passwordOnly("n"), {}, 8ull << 20, F::exfat,
                                      {});
        ADD_FAILURE() << "creation passed";
    } catch (const TVCSectorFailure& failure) {
        EXPECT_EQ(failure.result(), (TVMTVCResult{1, EROFS}));
    }
    EXPECT_EQ(scratch.entries(), 0u);
}

}  // namespace
}  // namespace tessarine
