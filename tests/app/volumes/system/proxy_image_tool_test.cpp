// The proxy attachments against real hosts: the test host
// of the file-system layer (its in-memory volume, recognised by its first
// bytes, stands in for a proxy's contents, which the shipped module does not
// serve yet), and shell stand-ins for hosts that misbehave.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/proxy_image_tool.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/files/mount_root.h"
#include "platform/fskit/host.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/platform/fskit/testhost/memory_volume.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"

namespace {

using tessarine::DiskImageAttachment;
using tessarine::ProcessResult;
using tessarine::ProxyImageContext;

// Returns why the FUSE tests cannot run, or an empty string when they can. Only a user other than
// root needs fusermount3.
std::string proxyFuseSkipReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0) return "needs fusermount3 (fuse3)";
    if (!tessarine::testing::programExists("findmnt")) return "needs findmnt";
    return {};
}

std::vector<tessarine::KernelMountTable::Entry> proxyMountsBelow(const std::string& root) {
    std::vector<tessarine::KernelMountTable::Entry> found;
    for (auto& entry : tessarine::KernelMountTable::scan())
        if (tessarine::liesBelow(entry.point, root)) found.push_back(std::move(entry));
    return found;
}

// Truncates an existing file, so a test can rewrite one between cases. The mode is set by chmod
// because the stream creates files under the umask; scripts pass 0700 to become executable.
void proxyWriteFile(const std::string& path, const std::string& contents, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so callers that need the file check for that.
std::string proxyReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells whether a host for this mount point still runs, by probing the lock on its lock file. A
// missing lock file counts as no host.
bool proxyHostLockHeld(const std::string& point) {
    const int fd = ::open(tessarine::fskit::hostLockPath(point).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared, non-blocking request fails at once while the host holds the lock exclusively. If
    // it succeeds, closing the descriptor gives the lock up again.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A test's own proxy folder, mount root and host runtime, found through the
// variables the live context reads. Whatever stays mounted below the root
// is unmounted, and its host waited for, before the folder goes.
class ProxyImageRig {
public:
    // The order matters: root() needs the work folder, and the proxy folder is looked up only
    // after the cache variable points into it.
    ProxyImageRig() : runtime_("/dev/shm/tessarine-proxyimage-XXXXXX") {
        environment_.set("XDG_CACHE_HOME", work_.sub("cache").c_str());
        environment_.set("TESSARINE_MOUNT_ROOT", root().c_str());
        // A mount for the user behind sudo would take options of its own.
        environment_.set("SUDO_UID", nullptr);
        environment_.set("SUDO_GID", nullptr);
        // Asked for after XDG_CACHE_HOME is set, so that the proxies land in the rig's cache and
        // not in the user's own.
        proxyFolder_ = tessarine::cloudProxyDirectory();
    }
    // The body runs before the members are destroyed, so the work folder, the host runtime and the
    // variables still exist while the hosts shut down.
    ~ProxyImageRig() {
        for (const auto& entry : proxyMountsBelow(root())) {
            ::umount2(entry.point.c_str(), MNT_DETACH);
            tessarine::fskit::waitForHostExit(entry.point, std::chrono::seconds(30));
        }
    }

    // Tests assert this before they use the rig, because a constructor cannot report a failed
    // folder.
    bool ready() const { return runtime_.ready() && !work_.path().empty(); }
    std::string root() const { return work_.sub("root"); }
    std::string work(const std::string& name) const { return work_.sub(name); }
    const std::string& proxyFolder() const { return proxyFolder_; }
    std::string proxy(const std::string& name = "8f0c2d6e-51b4-4c1a-9a53-0d1e2f3a4b5c.tvmproxy") const {
        return proxyFolder_ + "/" + name;
    }
    tessarine::testing::ScopedEnvironment& environment() { return environment_; }

    // A context over a stand-in host; FUSE is never opened by one.
    ProxyImageContext standInContext(const std::string& host) const {
        ProxyImageContext context;
        context.hostPath = host;
        context.mountRoot = root();
        context.proxyFolder = proxyFolder_;
        // A path that exists and can be opened, which is enough to get past the check for a FUSE
        // device; the last test shows that a missing one stops the attach.
        context.fuseDevice = "/dev/null";
        context.user = ::geteuid();
        return context;
    }

private:
    // Declared first and so destroyed last, after the environment and the runtime folder.
    system_test::Folder work_;
    tessarine::testing::HostRuntime runtime_;
    tessarine::testing::ScopedEnvironment environment_;
    std::string proxyFolder_;
};

TEST(ProxyImageTool, AttachListsAndDetachesAProxyThroughTheLiveHost) {
    if (auto reason = proxyFuseSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    // Makes the live context start the test host instead of an installed one.
    rig.environment().set("TESSARINE_FS_EXE", TESSARINE_FSKIT_TESTHOST);
    // The test host recognises its volume by these bytes; without them its probe would not accept
    // the file.
    proxyWriteFile(rig.proxy(), tessarine::fskit::testing::kMemoryVolumeMagic);
    tessarine::LiveMountHost host;

    const DiskImageAttachment attached =
        QCoro::waitFor(host.attachImage({rig.proxy(), true, true, std::chrono::seconds(60)}));
    ASSERT_EQ(attached.status, 0) << attached.output;
    ASSERT_EQ(attached.entities.size(), 1u);
    const std::optional<std::string> device = attached.entities[0].device;
    ASSERT_TRUE(attached.entities[0].mountPoint);
    const std::string point = *attached.entities[0].mountPoint;
    // Named as the host's probe names the volume.
    EXPECT_EQ(point, rig.root() + "/Test Volume");
    std::string majorMinor;
    ASSERT_EQ(tessarine::testing::runProgram({"findmnt", "-no", "MAJ:MIN", "--mountpoint", point}, &majorMinor), 0);
    // findmnt right-aligns the column.
    majorMinor = tessarine::trimUnicodeWhitespace(majorMinor);
    // The device name is derived from the mount's device number: a padded "  0:57" from findmnt is
    // trimmed to "0:57" and gives "image:0:57".
    EXPECT_EQ(*device, "image:" + majorMinor);
    EXPECT_EQ(proxyReadFile(point + "/hello.txt"), "Hello, Tessarine!\n");

    const tessarine::AttachedImage expected{rig.proxy(), *device, point, true};
    std::vector<tessarine::AttachedImage> listed;
    // The list handed in is empty, so whatever comes back was found through the proxy mounts.
    const auto images = tessarine::attachedImagesWithProxies({}, tessarine::ProxyImageContext::live());
    for (const auto& image : tessarine::attachedImagesOf(images))
        if (image.device == device) listed.push_back(image);
    // Comparing whole lists also proves that the image is listed once, not twice.
    EXPECT_EQ(listed, std::vector<tessarine::AttachedImage>{expected});

    const tessarine::DiskToolAnswer detached =
        QCoro::waitFor(host.detachImage(*device, false, std::chrono::seconds(60)));
    EXPECT_EQ(detached.status, 0) << detached.output;
    // The lock is probed right after the detach, with no polling, so the detach itself has to wait
    // for the host to exit.
    EXPECT_FALSE(proxyHostLockHeld(point)) << "the detach returned before the host exited";
    EXPECT_FALSE(std::filesystem::exists(point));
    EXPECT_TRUE(proxyMountsBelow(rig.root()).empty());
    // A second detach finds nothing.
    EXPECT_EQ(QCoro::waitFor(host.detachImage(*device, false, std::nullopt)).status, 1);
}

// A mount the table does not show where the host said it mounted cannot be
// reported, so it is taken down with its folder and host.
TEST(ProxyImageTool, AMountTheTableDoesNotShowIsTakenDownAgain) {
    if (auto reason = proxyFuseSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    rig.environment().set("TESSARINE_FS_EXE", TESSARINE_FSKIT_TESTHOST);
    proxyWriteFile(rig.proxy(), tessarine::fskit::testing::kMemoryVolumeMagic);
    ProxyImageContext context = ProxyImageContext::live();
    // Only the context's view of the table is blinded. The host really mounts, and
    // proxyMountsBelow() below still reads the kernel's table.
    context.scan = [] { return std::vector<tessarine::KernelMountTable::Entry>{}; };

    const DiskImageAttachment result = tessarine::attachProxyImage(rig.proxy(), std::chrono::seconds(60), context);
    EXPECT_EQ(result.status, 1);
    // The failure is worded as ENXIO in the style of hdiutil's messages.
    EXPECT_EQ(result.output, "hdiutil: attach failed - " + std::string(std::strerror(ENXIO)));
    EXPECT_TRUE(proxyMountsBelow(rig.root()).empty());
    EXPECT_FALSE(proxyHostLockHeld(rig.root() + "/Test Volume")) << "the host still runs";
    EXPECT_FALSE(std::filesystem::exists(rig.root() + "/Test Volume"));
}

// The host answers the probe but never reports on its mount, so only the time limit can end the
// attach.
TEST(ProxyImageTool, AHostThatNeverReportsIsStoppedAtTheTimeOut) {
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    proxyWriteFile(rig.proxy(), "proxy");
    const std::string pidFile = rig.work("host.pid");
    const std::string host = rig.work("silent-host");
    // The script stores its pid and then replaces itself with sleep, which keeps that pid. The
    // recorded number therefore belongs to the process that must be stopped, and 600 seconds far
    // exceed the limit of one second.
    proxyWriteFile(
        host,
        "#!/bin/sh\n"
        "if [ \"$1\" = probe ]; then echo '{\"ok\":true,\"result\":\"usable\",\"name\":\"Silent\"}'; exit 0; fi\n"
        "echo $$ > '" +
            pidFile +
            "'\n"
            "exec sleep 600\n",
        0700);

    const DiskImageAttachment result =
        tessarine::attachProxyImage(rig.proxy(), std::chrono::seconds(1), rig.standInContext(host));
    EXPECT_EQ(result.status, ProcessResult::kTimedOut);
    EXPECT_EQ(result.output, "hdiutil timed out");
    const std::string pid = proxyReadFile(pidFile);
    // Has to hold before std::stoi, which throws on an empty string.
    ASSERT_FALSE(pid.empty()) << "the host was never started";
    // Signal 0 only asks whether the pid exists. It still succeeds for an exited child nobody
    // waited for, so the host must have been reaped as well as stopped.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the host still runs";
    EXPECT_FALSE(std::filesystem::exists(rig.root() + "/Silent"));
    EXPECT_TRUE(proxyMountsBelow(rig.root()).empty());
}

// Each path fails for one reason: wrong folder, wrong suffix, one level too deep, a link, a
// folder, or no file at all. Only the missing file gets an answer of its own.
TEST(ProxyImageTool, OnlyAProxyFileOfTheProxyFolderStartsAHost) {
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    const std::string started = rig.work("started");
    const std::string host = rig.work("recording-host");
    // Every start appends a line, so the mere existence of the "started" file proves that a host
    // ran, even if just for a probe.
    proxyWriteFile(host, "#!/bin/sh\necho \"$@\" >> '" + started + "'\nexit 1\n", 0700);
    proxyWriteFile(rig.proxy(), "proxy");
    proxyWriteFile(rig.work("outside.tvmproxy"), "proxy");
    proxyWriteFile(rig.proxy("storage.tvc"), "proxy");
    std::filesystem::create_directory(rig.proxy("nested"));
    proxyWriteFile(rig.proxy("nested/inner.tvmproxy"), "proxy");
    // The link's name fits and its target is a valid proxy, so the refusal can only come from its
    // being a link.
    std::filesystem::create_symlink(rig.proxy(), rig.proxy("link.tvmproxy"));
    std::filesystem::create_directory(rig.proxy("folder.tvmproxy"));

    const std::string unrecognised = "hdiutil: attach failed - image not recognized";
    struct Case {
        std::string path;
        std::string output;
    };
    const std::vector<Case> cases = {
        {rig.work("outside.tvmproxy"), unrecognised},
        {rig.proxy("storage.tvc"), unrecognised},
        {rig.proxy("nested/inner.tvmproxy"), unrecognised},
        {rig.proxy("link.tvmproxy"), unrecognised},
        {rig.proxy("folder.tvmproxy"), unrecognised},
        {rig.proxy("missing.tvmproxy"), "hdiutil: attach failed - No such file or directory"},
    };
    for (const Case& c : cases) {
        const DiskImageAttachment result = tessarine::attachProxyImage(c.path, {}, rig.standInContext(host));
        EXPECT_EQ(result.status, 1) << c.path;
        EXPECT_EQ(result.output, c.output) << c.path;
        EXPECT_TRUE(result.entities.empty()) << c.path;
    }
    // Without a proxy folder nothing is a proxy.
    ProxyImageContext noFolder = rig.standInContext(host);
    // The path is the valid proxy, so the empty folder setting alone explains the refusal.
    noFolder.proxyFolder.clear();
    EXPECT_EQ(tessarine::attachProxyImage(rig.proxy(), {}, noFolder).output, unrecognised);
    EXPECT_FALSE(std::filesystem::exists(started)) << proxyReadFile(started);
    // The refusal comes before the mount root is created, not merely before a mount.
    EXPECT_FALSE(std::filesystem::exists(rig.root()));
}

// The host repeats the name of its mount folder as its error message, which makes the chosen name
// visible in the attach's output even though nothing is mounted.
TEST(ProxyImageTool, TheFolderIsNamedByTheProbeAndTheHostsErrorIsTheAnswer) {
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    proxyWriteFile(rig.proxy(), "proxy");
    const std::string probeLine = rig.work("probe-line");
    const std::string arguments = rig.work("mount-arguments");
    // The probe prints the case's line; the mount records its arguments and
    // reports the name of its folder as its error, while the folder exists.
    const std::string host = rig.work("naming-host");
    // In "mount -r --image <proxy> <point> --ready-fd 3" the fifth argument is the mount point.
    // The script exits with 9 and no report if that folder is missing; otherwise it writes the
    // folder's name as an error to descriptor 3, where the attach reads it.
    proxyWriteFile(host,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = probe ]; then cat '" +
                       probeLine +
                       "'; exit 0; fi\n"
                       "printf '%s\\n' \"$@\" > '" +
                       arguments +
                       "'\n"
                       "[ -d \"$5\" ] || exit 9\n"
                       "printf '{\"ok\":false,\"domain\":\"NSPOSIXErrorDomain\",\"code\":5,\"message\":\"%s\"}\\n' "
                       "\"$(basename \"$5\")\" >&3\n"
                       "exit 1\n",
                   0700);
    struct Case {
        std::string probe;
        std::string output;
    };
    const std::string failed = "hdiutil: attach failed - ";
    // "Cloud Vault" is used as it stands. An empty name, ".", "..", a slash or a NUL cannot name a
    // single folder and falls back to "Tessarine", as does a probe that recognises nothing or
    // prints no valid line.
    const std::vector<Case> cases = {
        {R"({"ok":true,"result":"usable","name":"Cloud Vault"})", failed + "Cloud Vault"},
        {R"({"ok":true,"result":"usable","name":""})", failed + "Tessarine"},
        {R"({"ok":true,"result":"usable","name":"."})", failed + "Tessarine"},
        {R"({"ok":true,"result":"usable","name":".."})", failed + "Tessarine"},
        {R"({"ok":true,"result":"usable","name":"a/b"})", failed + "Tessarine"},
        {R"({"ok":true,"result":"usable","name":"a\u0000b"})", failed + "Tessarine"},
        {R"({"ok":true,"result":"notRecognized"})", failed + "Tessarine"},
        {"not a line", failed + "Tessarine"},
        // A probe's error ends the attach before any mount.
        {R"({"ok":false,"domain":"NSPOSIXErrorDomain","code":116,"message":"The registration is missing."})",
         failed + "The registration is missing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        proxyWriteFile(probeLine, c.probe + "\n");
        // Removed before every case, so that after the loop its absence speaks for the last case
        // alone.
        std::filesystem::remove(arguments);
        const DiskImageAttachment result =
            tessarine::attachProxyImage(rig.proxy(), std::chrono::seconds(30), rig.standInContext(host));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, c.output);
        // The mount root itself stays, since is_empty() would throw for a missing path; only the
        // folder made in it has to go.
        EXPECT_TRUE(std::filesystem::is_empty(rig.root())) << "a failed attach left its folder";
    }
    EXPECT_FALSE(std::filesystem::exists(arguments)) << "the last case's probe error started a mount";

    // Runs a mount once more, because the last case ended at the probe and left no recorded
    // arguments.
    proxyWriteFile(probeLine, R"({"ok":true,"result":"usable","name":"Cloud Vault"})");
    tessarine::attachProxyImage(rig.proxy(), std::chrono::seconds(30), rig.standInContext(host));
    // Pins the exact command line, one argument per line: the read-only flag, the proxy, the
    // folder named by the probe, and descriptor 3 for the report.
    EXPECT_EQ(proxyReadFile(arguments),
              "mount\n-r\n--image\n" + rig.proxy() + "\n" + rig.root() + "/Cloud Vault\n--ready-fd\n3\n");
}

// Three contexts each lack one thing: a host path, a FUSE device, or a host file that others
// cannot write to. All must give the same answer.
TEST(ProxyImageTool, WithoutAUsableHostOrFuseNoFileSystemMounts) {
    ProxyImageRig rig;
    ASSERT_TRUE(rig.ready());
    proxyWriteFile(rig.proxy(), "proxy");
    const std::string started = rig.work("started");
    const std::string host = rig.work("recording-host");
    proxyWriteFile(host, "#!/bin/sh\necho \"$@\" >> '" + started + "'\nexit 1\n", 0700);
    const std::string untrusted = rig.work("untrusted-host");
    // Executable like the other script, but writable by everyone, which is what gets it refused.
    proxyWriteFile(untrusted, "#!/bin/sh\necho \"$@\" >> '" + started + "'\nexit 1\n", 0777);
    ::chmod(untrusted.c_str(), 0777);

    ProxyImageContext noHost = rig.standInContext(host);
    noHost.hostPath.reset();
    ProxyImageContext noFuse = rig.standInContext(host);
    // A path in the work folder that is never created.
    noFuse.fuseDevice = rig.work("no-fuse");
    for (const ProxyImageContext& context : {noHost, noFuse, rig.standInContext(untrusted)}) {
        const DiskImageAttachment result = tessarine::attachProxyImage(rig.proxy(), {}, context);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "hdiutil: attach failed - no mountable file systems");
    }
    // Both scripts append to this one file, so its absence covers all three contexts and the probe
    // as well as the mount.
    EXPECT_FALSE(std::filesystem::exists(started));
}

}  // namespace
