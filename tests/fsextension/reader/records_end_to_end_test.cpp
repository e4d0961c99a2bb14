/*
 * Runs the whole hand-over from the application's record writers to a mounted tree. A test makes a
 * private runtime directory, builds a container or archive from a known tree, stores credentials
 * or a token together with the file's capability, and mounts. It then compares the mount with the
 * tree and checks that the records were spent. Three tests spawn the real program and learn the
 * outcome from its ready line; the last one serves in process through the keychain port. The
 * runtime must exist before any record is stored, and records must be stored before the mount
 * starts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/records/hand_over_writers.h"
#include "fsextension/registry_port.h"
#include "platform/fskit/host.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/support/host_runtime.h"
#include "tests/support/pkcs12_key_files.h"

// Handed to posix_spawn, so that the child sees the same runtime environment as the test.
extern char** environ;

namespace fsextension_test {
namespace {

namespace handover = tessarine::handover;

// A runtime directory of the test's own on tmpfs, and what the hand-over
// store in it holds.
class PrivateRuntime : public tessarine::testing::HostRuntime {
public:
    PrivateRuntime() : HostRuntime("/dev/shm/tessarine-e2e-XXXXXX") {}
    // Answers false both when the item is absent and when the store could not be asked, so a true
    // answer is firm evidence.
    bool present(std::string_view service, const std::string& account) {
        const auto found = tessarine::KeychainBackend::shared().perform(
            [&](tessarine::KeychainItems& items) { return items.exists(service, account); });
        return found && found.value();
    }
    size_t count(std::string_view service) {
        return size_t(tessarine::KeychainBackend::shared().perform(
            [&](tessarine::KeychainItems& items) { return items.count(service); }));
    }
};

// The shipped tessarinefs mounting in this environment, as the application
// spawns it; left serving once its ready line says ok.
class SpawnedMount {
public:
    // An early return leaves mounted_ false and pid_ at -1, which the destructor copes with. The
    // constructor blocks until the child reports or closes its end of the pipe.
    SpawnedMount(const std::string& storage, const std::vector<std::string>& options) {
        char pattern[] = "/tmp/tessarine-e2e-mnt-XXXXXX";
        if (!mkdtemp(pattern)) return;
        mountPoint_ = pattern;
        std::vector<std::string> argv = {TESSARINEFS_PATH, "mount", "-r"};
        argv.insert(argv.end(), options.begin(), options.end());
        // The child is told to report on descriptor 3, which the file action below sets up.
        argv.insert(argv.end(), {storage, mountPoint_, "--ready-fd", "3"});
        std::vector<char*> args;
        // The pointers refer to the strings in argv, so argv must not change or go away before the
        // spawn.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int ready[2];
        // Close-on-exec keeps both pipe ends out of the child; only the copy made as descriptor 3
        // survives the exec.
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        const int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) pid_ = -1;
        // Read one byte at a time up to the newline. The parent has closed its own write end, so a
        // child that exits without a line gives end of file rather than an endless wait.
        char c;
        while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') readyLine_ += c;
        ::close(ready[0]);
        mounted_ = readyLine_.find("\"ok\":true") != std::string::npos;
        // Without a good ready line the child is expected to exit, and its status is collected
        // here.
        if (!mounted_) reap();
    }
    // Works after success, failure or an explicit unmount. The order matters: unmount, detach what
    // is left, wait for the host to exit, collect the child, and only then remove the folder.
    ~SpawnedMount() {
        if (mounted_) unmount();
        if (mountPoint_.empty()) return;
        if (storageMountAt(mountPoint_)) umount2(mountPoint_.c_str(), MNT_DETACH);
        tessarine::fskit::waitForHostExit(mountPoint_, std::chrono::seconds(60));
        reap();
        std::error_code ignored;
        // Removed only when nothing is mounted there; otherwise remove_all would descend into the
        // served storage.
        if (!storageMountAt(mountPoint_)) std::filesystem::remove_all(mountPoint_, ignored);
    }
    // Unmounts and answers the host's exit status.
    int unmount() {
        // Cleared first, so that the destructor does not unmount a second time.
        mounted_ = false;
        // If the plain unmount fails, for instance because the mount is busy, a lazy detach still
        // takes it out of the tree so that the host can finish.
        if (umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        return reap();
    }
    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    const std::string& mountPoint() const { return mountPoint_; }

private:
    // Waits at most once per child: pid_ is reset afterwards, and later calls return the kept
    // status. A child ended by a signal gives -1, not an exit code.
    int reap() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
    }

    std::string mountPoint_, readyLine_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool mounted_ = false;
};

// Returns the first missing requirement as the skip message, or an empty string when the test can
// run.
std::string mountSetupSkipReason() {
    if (auto reason = mountSkipReason(); !reason.empty()) return reason;
    for (const char* tool : {"mkfs.fat", "mcopy", "diff"})
        if (!tessarine::testing::programExists(tool)) return std::string("needs ") + tool;
    if (access("/dev/shm", W_OK) != 0) return "needs a writable /dev/shm";
    return {};
}

// Encodes a credential made of a password alone, with no key files and no further option.
std::vector<uint8_t> passwordEnvelope(std::string_view password) {
    const std::vector<uint8_t> bytes(password.begin(), password.end());
    const std::vector<std::vector<uint8_t>> noKeyFiles;
    return tessarine::SectorProbeCredentialEnvelope::encodeCredentials(bytes, noKeyFiles, std::nullopt);
}

// The registered storage mounted through a spawned tessarinefs reads as the
// tree, its credential is spent by the mount, and it unmounts.
void expectServedOnceAsTheTree(PrivateRuntime& runtime, const std::string& storage, const std::string& tree) {
    SpawnedMount mount(storage, {});
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    std::string differences;
    EXPECT_EQ(tessarine::testing::runProgram({"diff", "-r", tree, mount.mountPoint()}, &differences), 0) << differences;
    // Counted while the storage is still mounted, which shows that mounting spends the credential
    // and not unmounting.
    EXPECT_EQ(runtime.count(handover::kFileCredentialService), 0u);
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_FALSE(storageMountAt(mount.mountPoint()));
}

// The application registers a container with a credential envelope and the
// capability of its file; the spawned tessarinefs mounts it from those
// records alone and spends them.
TEST(RecordsEndToEnd, SpawnedTessarinefsMountsARegisteredContainer) {
    if (auto reason = mountSetupSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    PrivateRuntime runtime;
    ASSERT_TRUE(runtime.ready());
    WorkFolder work;
    const std::string storage = work.path + "/wrapped.tvc";
    auto wrapped = makeWrappedImage(Image::fat32, work.path, work.tree, storage);
    ASSERT_TRUE(wrapped);
    // Taken after the container is written, since it identifies the file itself; both records
    // below are stored under it.
    const auto identifier = identifierOfFile(storage);
    const std::string id = identifier.text();

    tessarine::registerLocalMountCredentials(identifier, "Vault", passwordEnvelope("pw"));
    // Built from the selected path, the capability is what lets the reader open this very file.
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());
    ASSERT_TRUE(std::filesystem::is_directory(runtime.keychainStore()));
    // Confirms that the credential was stored, so that a count of zero later means spent and not
    // never written.
    ASSERT_EQ(runtime.count(handover::kFileCredentialService), 1u);

    // Stops the test if the helper failed fatally, as the record checks below make sense only
    // after a mount.
    ASSERT_NO_FATAL_FAILURE(expectServedOnceAsTheTree(runtime, storage, work.tree));
    // The registration and the file source must be gone as well, not only the credential.
    EXPECT_FALSE(runtime.present(handover::kContainerService, id));
    EXPECT_FALSE(runtime.present(handover::kReaderFileSourceService, id));
}

// A container with a public-key slot, registered as the mount prompt
// registers a private key chosen for it (a PKCS #12 file made by openssl,
// opened with the typed text), mounts through the spawned tessarinefs and
// reads as the tree it was made of.
TEST(RecordsEndToEnd, SpawnedTessarinefsMountsAContainerWithItsPrivateKey) {
    if (auto reason = mountSetupSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    const std::string keyPassword = "key secret";
    tessarine::testing::Pkcs12KeyFiles keys({"user"}, keyPassword);
    // Without a key there is nothing to test, so a failed openssl run skips rather than fails.
    if (!keys.made()) GTEST_SKIP() << "the openssl command could not make the key";
    PrivateRuntime runtime;
    ASSERT_TRUE(runtime.ready());
    WorkFolder work;
    const std::string storage = work.path + "/keyed.tvc";
    // The container is made with the certificate, the public half; the private key appears only in
    // the credentials below.
    auto wrapped = makeWrappedImage(Image::fat32, work.path, work.tree, storage, {}, keys.read("user.cer"));
    ASSERT_TRUE(wrapped);
    const auto identifier = identifierOfFile(storage);

    // This text opens the key file; it is not the "pw" used for the other containers.
    const std::vector<uint8_t> password(keyPassword.begin(), keyPassword.end());
    const std::vector<std::vector<uint8_t>> noKeyFiles;
    // The envelope carries a capability for the .p12 file, not the file's bytes, so the key file
    // must stay in place until the mount has read it.
    const std::vector<std::vector<uint8_t>> privateKeys = {
        tessarine::TVCKeyFileCapability::fromSelectedPath(keys.file("user.p12")).transferData()};
    tessarine::registerLocalMountCredentials(identifier, "Vault",
                                             tessarine::SectorProbeCredentialEnvelope::encodeCertificateCredentials(
                                                 password, noKeyFiles, privateKeys, std::nullopt));
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());

    // The last step of the test, so a fatal failure inside needs no extra guard.
    expectServedOnceAsTheTree(runtime, storage, work.tree);
}

// A one-time mount token stored by the application opens an archive once:
// the mount consumes it, and a second mount with it is refused.
TEST(RecordsEndToEnd, SpawnedTessarinefsMountsAnArchiveByToken) {
    if (auto reason = mountSetupSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    PrivateRuntime runtime;
    ASSERT_TRUE(runtime.ready());
    WorkFolder work;
    const std::string storage = work.path + "/archive.tva";
    makeArchive(work.tree, storage);
    const auto identifier = identifierOfFile(storage);
    const std::string token = tessarine::randomUuid().text();

    // Stored under the token, not the file's identifier; the mount gets the token as an option and
    // finds the password through it.
    tessarine::storeMountToken("pw", token);
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());
    {
        SpawnedMount mount(storage, {"-o", "token=" + token});
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        std::string differences;
        EXPECT_EQ(tessarine::testing::runProgram({"diff", "-r", work.tree, mount.mountPoint()}, &differences), 0)
            << differences;
        // Checked before the unmount, so it is the mount that consumed the token.
        EXPECT_FALSE(runtime.present(handover::kMountTokenService, token));
        EXPECT_EQ(mount.unmount(), 0);
    }
    // The file source is stored again, so that the second mount lacks nothing but the token.
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());
    SpawnedMount again(storage, {"-o", "token=" + token});
    EXPECT_FALSE(again.mounted());
    // The ready line carries the error as a number: EACCES is 13 on Linux, so the text sought is
    // "code":13.
    EXPECT_NE(again.readyLine().find("\"code\":" + std::to_string(EACCES)), std::string::npos) << again.readyLine();
}

// The in-process host reads the same records through the keychain's port.
TEST(RecordsEndToEnd, InProcessHostThroughTheKeychainPort) {
    if (auto reason = mountSetupSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    PrivateRuntime runtime;
    ASSERT_TRUE(runtime.ready());
    WorkFolder work;
    const std::string container = work.path + "/wrapped.tvc";
    auto wrapped = makeWrappedImage(Image::fat16, work.path, work.tree, container);
    ASSERT_TRUE(wrapped);
    const auto identifier = identifierOfFile(container);
    tessarine::registerLocalMountCredentials(identifier, "Vault", passwordEnvelope("pw"));
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(container).transferData());
    {
        // The port reads the same keychain store the application writers filled, so no records are
        // planted in a fake registry. The braces around this part end the mount before the
        // archive's begins.
        MountedStorage mount(container, true, tessarine::makeKeychainRegistryPort(), {}, MountedStorage::ThroughPort{});
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        std::string differences;
        EXPECT_EQ(tessarine::testing::runProgram({"diff", "-r", work.tree, mount.mountPoint()}, &differences), 0)
            << differences;
        EXPECT_EQ(runtime.count(handover::kFileCredentialService), 0u);
        // Checked while mounted, as the records are spent when the mount is made.
        EXPECT_FALSE(runtime.present(handover::kContainerService, identifier.text()));
        EXPECT_EQ(mount.unmount(), 0);
    }

    const std::string archive = work.path + "/archive.tva";
    makeArchive(work.tree, archive);
    // A fresh token, used by this one mount only.
    const std::string token = tessarine::randomUuid().text();
    tessarine::storeMountToken("pw", token);
    tessarine::storeReaderFileSource(identifierOfFile(archive),
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(archive).transferData());
    // The archive's turn: the token travels in the same -o option that the spawned program takes.
    MountedStorage mount(archive, true, tessarine::makeKeychainRegistryPort(), {"-o", "token=" + token},
                         MountedStorage::ThroughPort{});
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    std::string differences;
    EXPECT_EQ(tessarine::testing::runProgram({"diff", "-r", work.tree, mount.mountPoint()}, &differences), 0)
        << differences;
    // Consumed in process just as by the spawned program.
    EXPECT_FALSE(runtime.present(handover::kMountTokenService, token));
    EXPECT_EQ(mount.unmount(), 0);
}

}  // namespace
}  // namespace fsextension_test
