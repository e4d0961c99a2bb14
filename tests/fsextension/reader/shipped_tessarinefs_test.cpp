/*
 * Runs the built tessarinefs executable as a child process and checks its probe, check, format and
 * mount commands from outside. The test writes records into a private keychain directory, the
 * child is pointed at that directory through TESSARINE_KEYCHAIN_DIR, and the test then looks at
 * which records are left. One-shot commands are judged by standard output and exit status, while a
 * successful mount reports a ready line and keeps running until it is unmounted by pid. The mounts
 * of one test share a mount point, so one has to be gone before the next is spawned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fskit/host.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/hand_over_services.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"

extern char** environ;

namespace fsextension_test {
namespace {

namespace handover = tessarine::handover;

std::vector<uint8_t> shippedBytes(std::string_view text) { return {text.begin(), text.end()}; }

// A private hand-over store for the spawned executable, and a folder to mount on.
struct ShippedRig {
    ShippedRig() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tessarine-shipped-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        mountPoint = root + "/mnt";
        std::filesystem::create_directories(mountPoint);
        items = std::make_unique<tessarine::HandOverKeychainItems>(root + "/keychain", root.size());
    }
    ~ShippedRig() {
        // The order matters: the mount is detached first, so that the host can end and remove_all
        // below does not walk into the mounted storage.
        if (storageMountAt(mountPoint)) umount2(mountPoint.c_str(), MNT_DETACH);
        tessarine::fskit::waitForHostExit(mountPoint, std::chrono::seconds(60));
        items.reset();
        // With an error_code, remove_all reports file system errors here instead of throwing,
        // which would terminate the program from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // A one-shot command fills output, a mount fills readyLine. A status of -1 means that the
    // spawn failed, that the child ended by a signal, or that a mount is still running; in the
    // last case pid is what unmount() needs.
    struct Run {
        int status = -1;
        std::string output;
        std::string readyLine;
        pid_t pid = -1;
    };

    // Spawns tessarinefs with the arguments; a mount gets its ready
    // descriptor as 3 and is left running.
    Run spawn(const std::vector<std::string>& arguments, bool mount = false) {
        Run run;
        std::vector<std::string> argv = {TESSARINEFS_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (mount) argv.insert(argv.end(), {"--ready-fd", "3"});
        std::vector<char*> args;
        // args holds pointers into the strings of argv, so argv must not change from here until
        // posix_spawn has returned. The same goes for environment and env.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> environment = {"TESSARINE_KEYCHAIN_DIR=" + root + "/keychain",
                                                "TESSARINEFS_FILE_LOG=0"};
        // An inherited TESSARINE_KEYCHAIN_DIR is dropped so that the child sees just the private
        // one set above.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TESSARINE_KEYCHAIN_DIR=", 0) != 0) environment.push_back(*e);
        std::vector<char*> env;
        for (auto& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        int out[2], ready[2];
        // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 do
        // not carry the flag, so descriptors 1 and 3 survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return run;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        int spawned = posix_spawn(&run.pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write ends before reading, or the reads below would not
        // see end of file when the child exits.
        close(out[1]);
        close(ready[1]);
        if (spawned != 0) {
            close(out[0]);
            close(ready[0]);
            return run;
        }
        // The ready line is read byte by byte up to its newline. A host that dies early closes the
        // pipe, which ends the loop with whatever had arrived. A line without "ok":true falls
        // through to waitpid, so a failed mount returns with its exit status set.
        if (mount) {
            char c;
            while (read(ready[0], &c, 1) == 1 && c != '\n') run.readyLine += c;
            close(ready[0]);
            close(out[0]);
            if (run.readyLine.find("\"ok\":true") != std::string::npos) return run;  // still serving
        } else {
            // Output is drained to end of file before waitpid, because a child blocked on a full
            // pipe would not exit and both sides would wait forever.
            close(ready[0]);
            char buffer[512];
            ssize_t got;
            while ((got = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, size_t(got));
            close(out[0]);
        }
        int status = 0;
        waitpid(run.pid, &status, 0);
        // An exit with code 1 gives 1; death by a signal gives -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
    // Unmounts a running mount and answers the host's exit status.
    int unmount(pid_t pid) {
        // A plain unmount fails while something still uses the mount, and then the lazy detach
        // takes it out of the tree at once. The pid must come from a spawn that returned with the
        // mount running, since a failed one has already been reaped.
        if (umount2(mountPoint.c_str(), 0) != 0) umount2(mountPoint.c_str(), MNT_DETACH);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool present(std::string_view service, const std::string& account) { return items->read(service, account).ok(); }

    std::string root, mountPoint;
    std::unique_ptr<tessarine::HandOverKeychainItems> items;
};

// A file that cannot be opened yields an empty string, so the comparison with the expected bytes
// reports it.
std::string shippedReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ShippedTessarinefs, ProbeCheckAndFormat) {
    session_test::FilledStorage storage(session_test::Kind::fat);
    ShippedRig rig;
    const std::string id = identifierOfFile(storage.path()).text();
    // The record is filed under the identifier computed from the storage file, and the probe below
    // must answer with the name given here.
    rig.items->write(
        handover::kContainerService, id,
        shippedBytes(tessarine::ContainerRegistration{"Shipped Vault", "pw", std::nullopt, std::nullopt}.encode()));

    auto probe = rig.spawn({"probe", storage.path()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("\"name\":\"Shipped Vault\""), std::string::npos) << probe.output;

    auto check = rig.spawn({"check", storage.path()});
    EXPECT_EQ(check.status, 0) << check.output;
    // The expected engine code comes from probing the same file in this process, so the test does
    // not fix its value. A code of 0 would require "(engine code 0)" in the line.
    const int32_t code = tessarine::StorageSession::probe(storage.path()).code;
    EXPECT_EQ(check.output, "Tessarine container header OK (engine code " + std::to_string(code) + ")\n");

    auto format = rig.spawn({"format", storage.path()});
    EXPECT_EQ(format.status, 1);
    // rfind with position 0 tests for a prefix: it gives 0 when the output starts with the text
    // and npos otherwise.
    EXPECT_EQ(
        format.output.rfind("Tessarine containers are created by the Tessarine Mount app, not formatted in place.", 0),
        0u)
        << format.output;
    // Nothing of the hand-over was spent.
    EXPECT_TRUE(rig.present(handover::kContainerService, id));

    // The same probe now has to fail, which shows that the earlier success depended on the
    // registration.
    rig.items->remove(handover::kContainerService, id);
    auto unregistered = rig.spawn({"probe", storage.path()});
    EXPECT_EQ(unregistered.status, 1) << unregistered.output;
}

// The application's records in the hand-over store open the storage once;
// the one-time records are gone afterwards.
TEST(ShippedTessarinefs, MountFromTheHandOverStore) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(session_test::Kind::ntfs);
    ShippedRig rig;
    const std::string id = identifierOfFile(storage.path()).text();
    rig.items->write(
        handover::kContainerService, id,
        shippedBytes(tessarine::ContainerRegistration{"Vault", "pw", std::nullopt, std::nullopt}.encode()));
    rig.items->write(handover::kReaderFileSourceService, id,
                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage.path()).transferData());
    rig.items->write(handover::kMountTokenService, "tok", shippedBytes("pw"));

    auto wrong = rig.spawn({"mount", "-o", "token=not-the-token", storage.path(), rig.mountPoint}, true);
    // The registration opens it even so; a wrong token alone would not.
    ASSERT_NE(wrong.readyLine.find("\"ok\":true"), std::string::npos) << wrong.readyLine << " status " << wrong.status;
    EXPECT_TRUE(storageMountAt(rig.mountPoint));
    auto expected = session_test::pattern(session_test::kFileBytes);
    EXPECT_EQ(shippedReadAll(rig.mountPoint + "/docs/a.bin"), std::string(expected.begin(), expected.end()));
    EXPECT_FALSE(rig.present(handover::kContainerService, id));
    EXPECT_FALSE(rig.present(handover::kReaderFileSourceService, id));
    EXPECT_EQ(rig.unmount(wrong.pid), 0);
    EXPECT_FALSE(storageMountAt(rig.mountPoint));

    // Without a registration only the token can open it: a wrong one leaves no mount.
    rig.items->write(handover::kReaderFileSourceService, id,
                     tessarine::TVCKeyFileCapability::fromSelectedPath(storage.path()).transferData());
    // The first mount used up the registration and the file source. Only the file source was
    // written again, so the token alone decides here.
    auto refused = rig.spawn({"mount", "-o", "token=not-the-token", storage.path(), rig.mountPoint}, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.readyLine.find("\"code\":" + std::to_string(EACCES)), std::string::npos) << refused.readyLine;
    EXPECT_FALSE(storageMountAt(rig.mountPoint));
    // The token record has outlasted two mounts that named a different token.
    EXPECT_TRUE(rig.present(handover::kMountTokenService, "tok"));

    // No record is written again before this mount, so it has to succeed on what the refused
    // attempt left behind.
    auto mounted = rig.spawn({"mount", "-r", "-o", "token=tok", storage.path(), rig.mountPoint}, true);
    ASSERT_NE(mounted.readyLine.find("\"ok\":true"), std::string::npos) << mounted.readyLine;
    EXPECT_FALSE(rig.present(handover::kMountTokenService, "tok"));
    EXPECT_EQ(shippedReadAll(rig.mountPoint + "/docs/a.bin"), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(rig.unmount(mounted.pid), 0);
}

}  // namespace
}  // namespace fsextension_test
