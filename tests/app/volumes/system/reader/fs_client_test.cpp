/*
 * Mounts volumes through a separate host program, finds the mounts again and ejects them, checking
 * each result. The FSClientRealHost tests run the real host on FAT16 containers over FUSE and skip
 * themselves on a machine that cannot do so; the FSClientTestHosts tests put shell scripts in its
 * place, so failures and arguments can be checked without a real mount. With the real host the
 * order is fixed: build a container, register its password, mount, check, eject. The host answers
 * with one JSON line on descriptor 3, and that line, or the way the process ends, decides what the
 * client reports.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/records/hand_over_writers.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/mount_discovery.h"
#include "app/volumes/system/mount_tools.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "platform/fskit/host.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

// POSIX leaves this declaration to the program; hostReadyLine passes it on so the spawned host
// inherits the test's environment, including variables set at run time.
extern char** environ;

namespace {

using system_test::Folder;

using tessarine::testing::HostRuntime;
using tessarine::testing::ScopedEnvironment;

// An empty result means the tests can run. Anything else is the text for GTEST_SKIP, and the first
// unmet need wins.
std::string mountSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (!tessarine::testing::programExists("mkfs.fat")) return "needs mkfs.fat";
    if (::access("/dev/shm", W_OK) != 0) return "needs a writable /dev/shm";
    return {};
}

// An empty FAT16 volume in a container with the password "pw".
std::unique_ptr<tessarine::testing::PlaintextContainer> makeContainer(const std::string& work,
                                                                      const std::string& container) {
    // 24 * 2^20 = 25,165,824 bytes for the whole container. The part left for data is found out
    // below.
    constexpr uint64_t kBytes = 24ull << 20;
    uint64_t dataSize = 0;
    {
        // A throwaway container filled with zeros, built just to learn how many data bytes fit in
        // kBytes. The inner block ends its life before the real container is created at the same
        // path.
        tessarine::testing::PlaintextContainer sizing(container, kBytes, "pw",
                                                      [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = work + "/plain.img";
    // truncate needs an existing file, so an empty one is created first and then stretched to the
    // exact data size. mkfs.fat then lays out a file system that fills the data area with nothing
    // left over.
    std::ofstream(image).close();
    if (::truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    if (tessarine::testing::runProgram({"mkfs.fat", "-F", "16", image}) != 0) return nullptr;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The callback is asked for data in units of 512 bytes: first = 3 and n = 2 read 1024 bytes at
    // offset 1536. It borrows fd, which is closed straight after construction, so it must not be
    // called later than that.
    auto wrapped = std::make_unique<tessarine::testing::PlaintextContainer>(
        container, kBytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
            ASSERT_EQ(::pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
        });
    ::close(fd);
    ::unlink(image.c_str());
    return wrapped;
}

// Registers the container for one mount, as the application does before it
// asks the host to mount it (off the main thread, as keychain work runs).
void registerOffMain(const std::string& storage, std::string_view password) {
    // The identifier is computed from the first kStorageHeadBytes of the container, so the file
    // must already be complete; a short read fails the test instead of giving a wrong identifier.
    std::vector<uint8_t> head(tessarine::kStorageHeadBytes);
    const int fd = ::open(storage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ::close(fd);
    const auto identifier = tessarine::storageIdentifier(head);
    const std::vector<uint8_t> bytes(password.begin(), password.end());
    // No key files and no third value: the password alone makes up the credentials.
    const std::vector<std::vector<uint8_t>> noKeyFiles;
    tessarine::registerLocalMountCredentials(
        identifier, "Vault",
        tessarine::SectorProbeCredentialEnvelope::encodeCredentials(bytes, noKeyFiles, std::nullopt));
    // Stored under the same identifier as the credentials, so both records belong to one storage.
    tessarine::storeReaderFileSource(identifier,
                                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());
}

// get() blocks until the worker has finished, so the registration is complete before the caller
// mounts, and the captured references stay valid. It also rethrows whatever the worker threw.
void registerForMount(const std::string& storage, std::string_view password) {
    std::async(std::launch::async, [&] { registerOffMain(storage, password); }).get();
}

bool moduleMountAt(const std::string& point) { return tessarine::isMountPoint(point); }

// Unmounts what a test left mounted, also when it failed.
class MountedPoints {
public:
    // Points that are not mounted are skipped, so a test may add a path before mounting it or
    // leave it listed after an eject.
    ~MountedPoints() {
        for (const auto& point : points_) {
            if (!moduleMountAt(point)) continue;
            ::umount2(point.c_str(), MNT_DETACH);
            // The lazy detach returns while the host may still be shutting down, so this waits up
            // to 60 seconds for it to exit before the test's folders go away.
            tessarine::fskit::waitForHostExit(point, std::chrono::seconds(60));
        }
    }
    void add(const std::string& point) { points_.push_back(point); }

private:
    std::vector<std::string> points_;
};

// Tells whether a host still serves this point. A shared, non-blocking lock fails while another
// process holds the file exclusively; a lock file that cannot be opened counts as free. Closing
// the descriptor drops the lock taken here.
bool hostLockFree(const std::string& point) {
    const int fd = ::open(tessarine::fskit::hostLockPath(point).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The ready line of the shipped host run by hand with descriptor 3 on a pipe.
nlohmann::json hostReadyLine(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {TESSARINEFS_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings
    // of argv, which must not change from here until the spawn.
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int ready[2];
    // Both ends are close-on-exec, so the child keeps just the copy made on descriptor 3 below, as
    // dup2 clears that flag on the copy.
    if (::pipe2(ready, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    std::string line;
    // Reads byte by byte up to the newline. The parent has closed its own write end by now;
    // without that, a host that exits without answering would never give end of file and the loop
    // would hang.
    char c;
    while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    // Reaps the child, so no zombie is left. This wait has no time limit.
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    // The false turns exceptions off: text that is not JSON gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(line, nullptr, false);
}

TEST(FSClientRealHost, MountsUnderTheRootAndNumbersASecondOfOneName) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-fsclient-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    Folder work;
    // Two folders let both containers carry the file name Vault.tvc, which is what makes the mount
    // names collide.
    std::filesystem::create_directories(work.sub("a"));
    std::filesystem::create_directories(work.sub("b"));
    auto first = makeContainer(work.path(), work.sub("a/Vault.tvc"));
    auto second = makeContainer(work.path(), work.sub("b/Vault.tvc"));
    ASSERT_TRUE(first && second);
    const std::string root = work.sub("root");
    // The three options are the host program, the folder that holds the mount points, and how long
    // to wait for the host.
    tessarine::FSClient client({TESSARINEFS_PATH, root, std::chrono::seconds(60)});
    // Declared after runtime and work, so it is destroyed before them: mounts are gone before the
    // folders under them are cleaned up, even when an ASSERT leaves early.
    MountedPoints cleanup;

    registerForMount(first->path(), "pw");
    const std::string one = client.mount(first->path(), true, {});
    cleanup.add(one);
    EXPECT_EQ(one, root + "/Vault");
    EXPECT_TRUE(moduleMountAt(one));
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The test just names root and never creates it, so this checks the folder as mounting left
    // it: open to its owner alone. The mask strips the file type bits from st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    registerForMount(second->path(), "pw");
    const std::string two = client.mount(second->path(), true, {});
    cleanup.add(two);
    // Vault is still mounted, so the second container of that name gets a number.
    EXPECT_EQ(two, root + "/Vault (2)");
    EXPECT_TRUE(moduleMountAt(two));

    {
        // The live listing of the module mounts holds both, and the source
        // scan finds their files beside an attached image.
        ScopedEnvironment mountRoot("TESSARINE_MOUNT_ROOT", root.c_str());
        const auto mounts = tessarine::listModuleMounts(tessarine::MountToolContext::live());
        const std::vector<tessarine::ExistingFSKitMount> expected = {{first->path(), one, true},
                                                                     {second->path(), two, true}};
        EXPECT_EQ(mounts, expected);

        // A made-up listing with one attached image, so the test needs no loop device. The module
        // mounts beside it are the real ones.
        tessarine::NativeImageListing images = []() -> QCoro::Task<std::vector<tessarine::LoopImage>> {
            co_return std::vector<tessarine::LoopImage>{{"/dev/loop9", "/srv/attached.tvc", true, {}}};
        };
        tessarine::ModuleMountListing live = []() -> QCoro::Task<std::vector<tessarine::ExistingFSKitMount>> {
            co_return tessarine::listModuleMounts(tessarine::MountToolContext::live());
        };
        const auto sources = system_test::runTask(tessarine::readOnlyTVCSourcePaths(images, live));
        // Order matters in this comparison: the attached image first, then the module mounts in
        // the order they were made.
        EXPECT_EQ(sources, (std::vector<std::string>{"/srv/attached.tvc", first->path(), second->path()}));
    }

    for (const auto& point : {one, two}) {
        // The eject has to outlast the host, not just the mount. A mount point can vanish while
        // the process still holds the storage, hence the separate lock check.
        tessarine::unmountAndEject(point);
        EXPECT_FALSE(moduleMountAt(point));
        EXPECT_TRUE(hostLockFree(point)) << "the host still runs after the eject returned";
    }
    // The leftover folder of the first name is reused.
    registerForMount(second->path(), "pw");
    // The container is the one that was "Vault (2)" before. It now gets the plain name, so the
    // number depends on what is mounted at the time and not on the storage.
    const std::string again = client.mount(second->path(), true, {});
    cleanup.add(again);
    EXPECT_EQ(again, root + "/Vault");
    tessarine::unmountAndEject(again);
}

TEST(FSClientRealHost, AWrongPasswordReportsTheHostsErrorAndLeavesNoFolder) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-fsclient-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    Folder work;
    auto container = makeContainer(work.path(), work.sub("Vault.tvc"));
    ASSERT_TRUE(container);
    const std::string root = work.sub("root");
    tessarine::FSClient client({TESSARINEFS_PATH, root, std::chrono::seconds(60)});
    MountedPoints cleanup;
    // A failing mount returns no path, so the expected one is listed beforehand in case the mount
    // succeeds after all.
    cleanup.add(root + "/Vault");
    // The host's own answer, spawned by hand into a folder of the test.
    const std::string probe = work.sub("probe");
    std::filesystem::create_directories(probe);
    registerForMount(container->path(), "wrong");
    // This answer is the yardstick: the client must pass on the same domain, code and message that
    // the host itself gives.
    const auto direct = hostReadyLine({"mount", "-r", container->path(), probe, "--ready-fd", "3"});
    // The default is true, so an answer without "ok" also stops the test here.
    ASSERT_FALSE(direct.value("ok", true)) << direct.dump();

    // Registered again because a registration serves one mount, and the direct run above was that
    // one.
    registerForMount(container->path(), "wrong");
    try {
        client.mount(container->path(), true, {});
        FAIL() << "mounted with a wrong password";
    } catch (const tessarine::PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), direct["domain"].get<std::string>());
        EXPECT_EQ(error.errorCode(), direct["code"].get<int>());
        EXPECT_EQ(error.description(), direct["message"].get<std::string>());
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/Vault"));
}

// The members of the live record, as the volume manager calls them.
TEST(FSClientRealHost, LiveMembersMountFindAndEject) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-fsclient-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    Folder work;
    auto container = makeContainer(work.path(), work.sub("Live Vault.tvc"));
    ASSERT_TRUE(container);
    const std::string root = work.sub("root");
    // The live members take no options from the test. They find the host and the mount root
    // through these two variables, which stay set until the test ends.
    ScopedEnvironment host("TESSARINE_FS_EXE", TESSARINEFS_PATH);
    ScopedEnvironment mountRoot("TESSARINE_MOUNT_ROOT", root.c_str());
    tessarine::LiveSystemOptions options;
    tessarine::bindLiveMounts(options);
    auto system = tessarine::makeLiveVolumeManagerSystem(std::move(options));
    MountedPoints cleanup;
    cleanup.add(root + "/Live Vault");

    registerForMount(container->path(), "pw");
    const auto url = system_test::runTask(
        system.host->mountPathResource(tessarine::StorageURL::fileURL(container->path()), false, {}));
    EXPECT_EQ(url.path(), root + "/Live Vault");
    EXPECT_TRUE(system_test::runTask(system.host->isMountPoint(url.path())));
    // While the volume is mounted its folder must not be removed. The same call succeeds after the
    // eject below, which leaves the empty folder behind.
    EXPECT_FALSE(system_test::runTask(system.host->removeEmptyDirectory(url.path())));
    const auto device = system_test::runTask(system.host->mountedFilesystemDevice(url.path(), std::nullopt));
    EXPECT_TRUE(device.has_value());
    // Compared with a filled optional, because an empty one would mean that no host was found,
    // which is not the same as false.
    EXPECT_EQ(system_test::runTask(system.host->fileSystemExtensionEnabled()), std::optional<bool>(true));

    // The co_return gives the task a result for runTask to hand back. The lambda object lives
    // until the end of this statement, so its reference captures hold while the coroutine runs.
    system_test::runTask([&]() -> QCoro::Task<bool> {
        co_await system.host->unmountAndEject(url);
        co_return true;
    }());
    EXPECT_TRUE(hostLockFree(url.path()));
    EXPECT_FALSE(system_test::runTask(system.host->isMountPoint(url.path())));
    EXPECT_TRUE(system_test::runTask(system.host->removeEmptyDirectory(url.path())));
    EXPECT_FALSE(std::filesystem::exists(url.path()));
}

// Test hosts: shell scripts that answer the probe and then misbehave.
class ScriptHost {
public:
    // mountBody becomes the shell code of the mount case and may write its answer to descriptor 3.
    // A body that does not exit by itself falls through to exit 2.
    explicit ScriptHost(const std::string& mountBody, mode_t mode = 0755) {
        path_ = folder_.sub("tessarinefs");
        std::ofstream script(path_);
        script << "#!/bin/sh\n"
               << "case \"$1\" in\n"
               << "probe) echo '{\"ok\":true,\"result\":\"usable\",\"name\":\"Other\"}'; exit 0;;\n"
               << "mount) " << mountBody << ";;\n"
               << "esac\nexit 2\n";
        // Closed before the script is run: this flushes the text, and Linux refuses to execute a
        // file that is open for writing. The chmod then sets the exact mode, whatever the umask
        // is.
        script.close();
        ::chmod(path_.c_str(), mode);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return folder_.sub(name); }

private:
    Folder folder_;
    std::string path_;
};

// Code 0 with empty strings means that the mount did not fail.
struct MountFailure {
    std::string domain;
    int code = 0;
    std::string description;
};

// Turns the thrown error into a value the tests can compare. Exceptions of other types pass
// through and fail the test.
MountFailure failedMount(const tessarine::FSClient& client, const std::string& source) {
    try {
        client.mount(source, false, {"-o", "nobrowse"});
    } catch (const tessarine::Error& error) {
        return {error.errorDomain(), error.errorCode(), error.description()};
    }
    return {};
}

TEST(FSClientTestHosts, FailuresLeaveNoFolderAndNoProcess) {
    Folder work;
    const std::string root = work.sub("root");
    const std::string source = work.sub("My Storage.tvc");
    std::ofstream(source).close();

    {
        // The host answers and also exits with 1. The error in the ready line must win over the
        // bare exit status.
        ScriptHost host(
            "echo '{\"ok\":false,\"domain\":\"TessarineEngine.StorageError\",\"code\":17,"
            "\"message\":\"The password is wrong.\"}' >&3; exit 1");
        const auto failure = failedMount(tessarine::FSClient({host.path(), root, std::chrono::seconds(30)}), source);
        EXPECT_EQ(failure.domain, "TessarineEngine.StorageError");
        EXPECT_EQ(failure.code, 17);
        EXPECT_EQ(failure.description, "The password is wrong.");
    }
    {
        // The shell kills itself before it answers, so the client has just the wait status to go
        // by and must name the signal.
        ScriptHost host("kill -KILL $$");
        const auto failure = failedMount(tessarine::FSClient({host.path(), root, std::chrono::seconds(30)}), source);
        EXPECT_EQ(failure.domain, tessarine::kPOSIXErrorDomain);
        EXPECT_EQ(failure.code, EIO);
        EXPECT_NE(failure.description.find("signal 9"), std::string::npos) << failure.description;
    }
    {
        ScriptHost host("exit 3");
        const auto failure = failedMount(tessarine::FSClient({host.path(), root, std::chrono::seconds(30)}), source);
        EXPECT_EQ(failure.code, EIO);
        EXPECT_NE(failure.description.find("status 3"), std::string::npos) << failure.description;
    }
    {
        // exec puts sleep in the shell's place under the same pid, so the number in the file is
        // that of the process the client has to end after one second.
        ScriptHost host("echo $$ > \"" + work.sub("pid") + "\"; exec sleep 1000");
        const auto failure =
            failedMount(tessarine::FSClient({host.path(), root, std::chrono::milliseconds(1000)}), source);
        EXPECT_EQ(failure.domain, tessarine::kPOSIXErrorDomain);
        EXPECT_EQ(failure.code, ETIMEDOUT);
        int pid = 0;
        std::ifstream(work.sub("pid")) >> pid;
        ASSERT_GT(pid, 0);
        // Signal 0 only tests for existence. A killed but unreaped child would still be found, so
        // ESRCH shows that the client both ended and collected it.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    // All four cases share this root, so one leftover folder from any of them shows up here.
    EXPECT_TRUE(std::filesystem::is_empty(root)) << "a failed mount left its folder";
}

TEST(FSClientTestHosts, HostsAndOptionsThatAreRefused) {
    Folder work;
    const std::string root = work.sub("root");
    const std::string source = work.sub("x.tvc");
    std::ofstream(source).close();
    // Mode 0777 lets anybody rewrite the program. EPERM instead of EIO shows it was refused for
    // that and not for its exit status.
    ScriptHost open("exit 1", 0777);
    EXPECT_EQ(failedMount(tessarine::FSClient({open.path(), root, std::chrono::seconds(5)}), source).code, EPERM);
    EXPECT_EQ(tessarine::checkFileSystemHost(open.path()), EPERM);

    ScriptHost host("exit 1");
    tessarine::FSClient client({host.path(), root, std::chrono::seconds(5)});
    // In turn: a long option, -o without its value, -o followed by something that looks like
    // another option, and a stray word that could pass for a path.
    for (const auto& options : std::vector<std::vector<std::string>>{{"--force"}, {"-o"}, {"-o", "-x"}, {"extra"}}) {
        try {
            client.mount(source, true, options);
            ADD_FAILURE() << "accepted " << options[0];
        } catch (const tessarine::Error& error) {
            EXPECT_EQ(error.errorCode(), EINVAL);
        }
    }
    // A source with a leading dash would reach the host as an option.
    EXPECT_EQ(failedMount(client, "-rf").code, EINVAL);

    ScopedEnvironment missing("TESSARINE_FS_EXE", work.sub("none").c_str());
    EXPECT_EQ(tessarine::fileSystemHostPath(), std::nullopt);
    // Three outcomes are kept apart: empty when there is no host at all, false when the host is
    // refused or the FUSE device is missing, true when both are usable.
    EXPECT_EQ(tessarine::fileSystemExtensionEnabled(std::nullopt), std::nullopt);
    EXPECT_EQ(tessarine::fileSystemExtensionEnabled(open.path()), false);
    EXPECT_EQ(tessarine::fileSystemExtensionEnabled(host.path(), "/nonexistent/fuse"), false);
    // Overrides the same variable a second time. Destruction runs in reverse, so this setting is
    // undone before the one above.
    ScopedEnvironment present("TESSARINE_FS_EXE", host.path().c_str());
    EXPECT_EQ(tessarine::fileSystemHostPath(), host.path());
}

// A regular file is named without starting the host's probe: with no
// hand-over registration in the store the probe could only answer the file's
// own name. Other sources (here a link) still go through the probe.
TEST(FSClientTestHosts, RegularFilesAreNamedWithoutTheProbe) {
    HostRuntime runtime("/dev/shm/tessarine-fsclient-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    Folder work;
    const std::string root = work.sub("root");
    // The script creates this file on its first probe, so its mere absence proves that no probe
    // ran.
    const std::string probes = work.sub("probes");
    const std::string hostPath = work.sub("tessarinefs");
    {
        std::ofstream script(hostPath);
        // The probe notes the source it was given. The mount case reports its fifth argument as
        // the mount point, which fits a call of mount, -o, nobrowse, source, point. Nothing is
        // really mounted.
        script << "#!/bin/sh\n"
               << "case \"$1\" in\n"
               << "probe) echo \"$2\" >> '" << probes << "';"
               << " echo '{\"ok\":true,\"result\":\"usable\",\"name\":\"Tessarine RAW 0\"}'; exit 0;;\n"
               << "mount) printf '{\"ok\":true,\"mountPoint\":\"%s\"}\\n' \"$5\" >&3; exit 0;;\n"
               << "esac\nexit 2\n";
    }
    ::chmod(hostPath.c_str(), 0755);
    tessarine::FSClient client({hostPath, root, std::chrono::seconds(30)});

    // The extension is dropped whatever its case, and .tva is treated like .tvc.
    const struct {
        std::string file;
        std::string folder;
    } cases[] = {{"Team Files.tvc", "Team Files"}, {"Ledger.TVC", "Ledger"}, {"Notes.tva", "Notes"}};
    for (const auto& c : cases) {
        const std::string source = work.sub(c.file);
        // Filler that is no real volume: the folder name has to come from the file name alone.
        std::ofstream(source) << std::string(8192, 'x');
        EXPECT_EQ(client.mount(source, false, {"-o", "nobrowse"}), root + "/" + c.folder) << c.file;
    }
    EXPECT_FALSE(std::filesystem::exists(probes)) << "a regular file was probed";

    const std::string link = work.sub("link.tvc");
    ASSERT_EQ(::symlink(work.sub("Notes.tva").c_str(), link.c_str()), 0);
    // The name is the probe's answer, neither "link" nor the target's "Notes".
    EXPECT_EQ(client.mount(link, false, {"-o", "nobrowse"}), root + "/Tessarine RAW 0");

    // A name the caller gives stands for the probe's; one that is no single
    // component falls back as a source's own name would.
    const std::string volume = "tessarine-cloud-volume://mount/5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D";
    // ".." would lead out of the root and "a/b" would make two levels, so both become Tessarine.
    // The second one gets no number, since the script mounted nothing on that folder.
    const struct {
        std::string given;
        std::string folder;
    } named[] = {{"Dropbox", "Dropbox"}, {"Yandex Disk", "Yandex Disk"}, {"..", "Tessarine"}, {"a/b", "Tessarine"}};
    for (const auto& n : named)
        EXPECT_EQ(client.mount(volume, false, {"-o", "nobrowse"}, n.given), root + "/" + n.folder) << n.given;

    // One line is expected in total, from the link. A second line would mean that a mount with a
    // given name had started the probe.
    std::ifstream probeLines(probes);
    std::string probed, more;
    std::getline(probeLines, probed);
    EXPECT_EQ(probed, link);
    EXPECT_FALSE(std::getline(probeLines, more)) << "a named mount was probed: " << more;
}

}  // namespace
