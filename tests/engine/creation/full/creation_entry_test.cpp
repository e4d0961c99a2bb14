/*
 * Creates archives and containers through StorageSession and checks them by opening them again, or
 * checks that a refused or cancelled creation throws and leaves its folder empty. Each test works
 * in a ShmFolder of its own, where a staging file left behind would show up among the names.
 * checkOptionsCreation has external linkage and takes its folder as a string, so the same steps
 * can run on another volume; there the read-only part can be turned off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_creation_control.h"
#include "engine/session/storage_session.h"
#include "sector/tvc_sector_image_writer.h"
#include "tests/engine/container/rsa_user.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

using creation_test::namesIn;
using creation_test::ShmFolder;

// Opens for writing and expects an empty root, so it works once per storage: afterwards /a.txt is
// in it. The session that created the storage has to be closed first.
void reopenListWrite(const std::string& path, StorageSession::Kind kind) {
    StorageSession session(path, "pw", false);
    EXPECT_EQ(session.kind(), kind);
    EXPECT_TRUE(session.list("/").empty());
    const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
    session.writeFile("/a.txt", bytes);
    EXPECT_EQ(session.readFile("/a.txt"), bytes);
    session.close();
}

TEST(StorageCreation, PasswordOnlyMakesAnArchiveAndAContainerReturnedOpen) {
    ShmFolder folder;
    // The size alone picks the kind: 0 makes an archive, 64 MiB a container.
    const std::pair<uint64_t, StorageSession::Kind> cases[] = {{0, StorageSession::Kind::archive},
                                                               {64ull << 20, StorageSession::Kind::container}};
    for (auto [size, kind] : cases) {
        const std::string path = folder.file(size ? "new.tvc" : "new.tva");
        std::vector<double> fractions;
        StorageCreationControl control([&](double f) { fractions.push_back(f); });
        auto session = StorageSession::create(path, "pw", size, &control, false, nullptr);
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->isOpen());
        EXPECT_FALSE(session->isReadOnly());
        EXPECT_EQ(session->kind(), kind);
        EXPECT_TRUE(session->list("/").empty());
        session->close();
        session.reset();
        // Only the container has to report progress; the archive may finish without a single call.
        if (size != 0) {
            EXPECT_FALSE(fractions.empty());
        }
        reopenListWrite(path, kind);
    }
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"new.tva", "new.tvc"}));
}

TEST(StorageCreation, RefusalsBeforeAnythingIsCreated) {
    ShmFolder folder;
    const std::string path = folder.file("new");
    try {
        // The explicit length keeps the zero byte inside the password. Built from the bare
        // literal, the view would end after "p" and the case would test a valid password.
        StorageSession::create(path, std::string_view("p\0w", 3), 0, nullptr, false, nullptr);
        FAIL() << "created";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EINVAL);
    }
    // The cancellation test below gets as far as reporting progress with these same options and 16
    // MiB, so what is refused here is their use with size 0.
    TVCStorageCreationOptions options(0xF0, 0xBC000004, 8, 256, false, "", {});
    const uint8_t pw[] = {'p', 'w'};
    try {
        StorageSession::create(path, std::span<const uint8_t>(pw), 0, options, {}, {}, nullptr, false, nullptr);
        FAIL() << "created";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EINVAL);
    }
    // Cancelled before the call, so creation has to notice it before it makes a file. The check of
    // the folder at the end covers all three attempts.
    StorageCreationControl cancelled([](double) {});
    cancelled.cancel();
    EXPECT_THROW(StorageSession::create(path, "pw", 0, &cancelled, false, nullptr), CancellationError);
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(StorageCreation, CancelFromProgressClosesAndRemovesTheStaging) {
    ShmFolder folder;
    // The callback has to cancel the control that is built from it, so it goes through this
    // pointer, which must be set before creation starts reporting.
    StorageCreationControl* self = nullptr;
    StorageCreationControl control([&](double fraction) {
        // Waiting until a tenth is done makes the cancellation arrive in the middle of the work,
        // when there is something to remove.
        if (fraction > 0.1) self->cancel();
    });
    self = &control;
    EXPECT_THROW(StorageSession::create(folder.file("new.tvc"), "pw", 16ull << 20, &control, false, nullptr),
                 CancellationError);
    EXPECT_TRUE(namesIn(folder.path()).empty());

    TVCStorageCreationOptions options(0xF0, 0xBC000004, 8, 256, false, "", {});
    StorageCreationControl second([&](double fraction) {
        if (fraction > 0.1) self->cancel();
    });
    // Both callbacks share the pointer. Left on the first control, it would cancel that one and
    // the second creation would run to its end.
    self = &second;
    const uint8_t pw[] = {'p', 'w'};
    EXPECT_THROW(StorageSession::create(folder.file("new.tvc"), std::span<const uint8_t>(pw), 16ull << 20, options, {},
                                        {}, &second, false, nullptr),
                 CancellationError);
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

}  // namespace

// Creation with options, a key file and a certificate in a folder; the new
// container reopens with password and key file and reports the chosen profile.
// Read-only opens refuse files on disk images (loop devices): there only the
// creation's own read-write reopening checks the credentials.
void checkOptionsCreation(const std::string& folderPath, bool readOnlyChecks) {
    // Gives a plain path the same path() and file() calls that ShmFolder offers.
    struct Folder {
        std::string root;
        std::string path() const { return root; }
        std::string file(const std::string& name) const { return root + "/" + name; }
    } folder{folderPath};
    TVCStorageCreationMetadata metadata = TVCStorageCreationMetadata::load();
    // An algorithm with XTS and the last hash the engine offers.
    const TVCStorageCreationAlgorithm* algorithm = nullptr;
    // The pointer leads into metadata.algorithms, so metadata must stay alive and unchanged for as
    // long as it is used.
    for (const auto& candidate : metadata.algorithms)
        if (candidate.id == 0xF0) algorithm = &candidate;
    ASSERT_NE(algorithm, nullptr);
    // back() needs a list that is not empty; the metadata is expected to offer at least one hash.
    const TVCStorageCreationHash& hash = metadata.hashes.back();
    TVCStorageCreationOptions options(algorithm->id, uint32_t(TVCStorageCreationMode::xts), hash.id, 16384, true,
                                      "Options test", {9, 8, 7});

    ShmFolder keyFolder;  // key material stays on a volume that read-only opens accept
    const std::string keyPath = keyFolder.file("key");
    std::vector<uint8_t> key(300);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 31 + 1);
    creation_test::writeWhole(keyPath, key);
    RsaUser user;
    const std::string certificatePath = keyFolder.file("user.cer");
    creation_test::writeWhole(certificatePath, user.certificate);
    // Key file and certificate are handed over as open descriptors, not as paths. keyFd serves the
    // creation, the read-only reopening and the probe in turn, so it is closed here only after the
    // last of them.
    int keyFd = ::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
    int certificateFd = ::open(certificatePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keyFd, 0);
    ASSERT_GE(certificateFd, 0);

    const std::string path = folder.file("options.tvc");
    const uint8_t pw[] = {'s', 'e', 'c', 'r', 'e', 't'};
    auto session = StorageSession::create(path, std::span<const uint8_t>(pw), 8ull << 20, options, {keyFd},
                                          {certificateFd}, nullptr, false, nullptr);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->kind(), StorageSession::Kind::container);
    session->writeFile("/x", std::vector<uint8_t>{1, 2, 3});
    // Closed and released before the file is opened again, so what is read below comes from the
    // finished container and not from the live session.
    session->close();
    session.reset();

    if (!readOnlyChecks) {
        ::close(keyFd);
        ::close(certificateFd);
        return;
    }
    StorageSession::KeyCredentials credentials;
    // A span does not own its bytes: pw has to outlive the credentials.
    credentials.password = std::span<const uint8_t>(pw);
    credentials.keyFileDescriptors = {keyFd};
    {
        // Password and key file are enough to open; the certificate is not given. The enclosing
        // block ends this session before the probe opens the same file.
        StorageSession reopened(path, credentials, true);
        EXPECT_EQ(reopened.readFile("/x"), (std::vector<uint8_t>{1, 2, 3}));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    int32_t keys[] = {keyFd};
    // The C interface opens the container once more and reports the profile it finds, which must
    // be the algorithm, mode and hash chosen above and not some default.
    EXPECT_EQ(tvm_tvc_disk_open_key_files(fd, 1, pw, sizeof pw, keys, 1, nullptr, &disk, &info), (TVMTVCResult{0, 0}));
    EXPECT_EQ(info.algorithm, algorithm->id);
    EXPECT_EQ(info.mode, uint32_t(TVCStorageCreationMode::xts));
    EXPECT_EQ(info.hash, hash.id);
    // The disk goes first, while the descriptor it was opened on is still valid.
    tvm_tvc_probe_close(&disk);
    ::close(fd);
    ::close(keyFd);
    ::close(certificateFd);
    // Asks only that the container is there, so a folder with other entries passes too; the test
    // below asks for it to be the sole name.
    EXPECT_TRUE(namesIn(folder.path()).count("options.tvc"));
}

namespace {

TEST(StorageCreation, OptionsKeyFileAndCertificateReopenWithTheChosenProfile) {
    ShmFolder folder;
    checkOptionsCreation(folder.path(), true);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"options.tvc"}));
}

TEST(StorageCreation, FormattedRefusalsLeaveNothingBehind) {
    ShmFolder folder;
    const std::string path = folder.file("formatted.tvc");
    // Returns the PlatformError's code, or 0 when creation went through, which no case here
    // accepts. Other exceptions pass on to the caller, and the 4097-byte case relies on that.
    auto codeOf = [&](uint64_t size, TVCNativeFileSystem fileSystem, std::vector<int32_t> keyFiles) {
        try {
            StorageSession::createFormatted(path, "pw", size, fileSystem, nullptr, keyFiles, {}, nullptr, false,
                                            nullptr, TVCSectorImageWriter());
        } catch (const PlatformError& error) {
            return error.errorCode();
        }
        return 0;
    };
    // The four calls vary size, file system and key files, and each must end in EINVAL. 4096 bytes
    // is the largest size the first check turns away, as 4097 below gets past it.
    EXPECT_EQ(codeOf(4096, TVCNativeFileSystem::fat, {}), EINVAL);
    EXPECT_EQ(codeOf(32ull << 20, TVCNativeFileSystem::automatic, {}), EINVAL);
    EXPECT_EQ(codeOf(16ull << 20, TVCNativeFileSystem::exfat, {}), EINVAL);
    EXPECT_EQ(codeOf(32ull << 20, TVCNativeFileSystem::fat, {0}), EINVAL);
    // 4097 bytes pass the first check; the engine then refuses a container that
    // small (else the data area would be too small for any file system).
    int tiny = 0;
    // Either refusal counts: EINVAL from codeOf, or a StorageError, noted as -1. A 0 would mean
    // that the container was made, and fails the check.
    try {
        tiny = codeOf(4097, TVCNativeFileSystem::fat, {});
    } catch (const StorageError&) {
        tiny = -1;
    }
    EXPECT_TRUE(tiny == EINVAL || tiny == -1) << tiny;
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

}  // namespace
}  // namespace tessarine
