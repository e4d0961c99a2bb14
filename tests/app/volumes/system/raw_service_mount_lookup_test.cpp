// The raw service mount lookup over mount-table snapshots made by the test,
// with mount points that are real folders (for the private check).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/volumes/system/raw_service_mount_lookup.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using Entry = KernelMountTable::Entry;

// Both bits must be there for the default query to accept an entry. The table below refuses
// kDoNotBrowse alone and kReadOnly alone with ESTALE, so a test drops one bit from this value to
// get a refusal.
constexpr uint32_t kServedFlags = KernelMountTable::kDoNotBrowse | KernelMountTable::kReadOnly;

// Stands in for the mount root. Declare it before a mount made inside it: locals are destroyed in
// reverse order, so the unmount then comes before the folder is deleted.
class RawLookupRoot {
public:
    RawLookupRoot() {
        char path[] = "/tmp/tessarine-raw-lookup-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        root_ = path;
    }
    ~RawLookupRoot() {
        std::error_code ignored;
        // With the error_code overload a file that cannot be removed is passed over; an exception
        // leaving a destructor would end the whole test process.
        std::filesystem::remove_all(root_, ignored);
    }
    // "<root>/Tessarine RAW <UUID>" made as a folder with `mode`.
    std::string point(const Uuid& request, mode_t mode = 0700) const {
        // mkdir takes the umask off its mode, so the chmod after it is what sets exactly `mode`.
        // Under umask 077 a folder asked for as 0755 would otherwise end as 0700 and pass the
        // private check it is meant to fail.
        const std::string path = root_ + "/Tessarine RAW " + request.text();
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& path() const { return root_; }

private:
    std::string root_;
};

// A table row the lookup accepts for the request that `point` is named after. Tests copy it and
// spoil one field. The default ID 41 is also the one in the recorded identity below, so 42 and 43
// play other mounts.
Entry servedEntry(const std::string& point, uint32_t flags = kServedFlags, uint64_t id = 41) {
    Entry entry;
    entry.point = point;
    entry.source = "/home/u/a.tvc";
    entry.filesystem = "tessarine";
    entry.deviceIdentifier = 77;
    entry.owner = uint32_t(::getuid());
    entry.mountFlags = flags;
    entry.fileSystemID = id;
    return entry;
}

// Gives 0 when the lookup returns and the error code when it throws a PlatformError; other
// exceptions pass through and fail the test. 0 does not say that a mount was found, since an empty
// result returns normally too, so callers look at the result as well.
int rawLookupOutcome(const std::function<void()>& lookup) {
    try {
        lookup();
        return 0;
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
}

TEST(RawServiceMountLookup, ProvesTheMountOrRefusesIt) {
    RawLookupRoot root;
    const Uuid request = *Uuid::parse("5E1F0000-1111-4222-8333-444455556666");
    const std::string point = root.point(request);
    // Agrees with servedEntry's defaults in both halves. Mount ID 43 breaks the first half and the
    // source b.tvc the second, and either is enough for ESTALE.
    const NativeTVCServiceIdentity identity{41, "/home/u/a.tvc"};
    // Needed because "no mount" and "found" both come back as outcome 0. Error codes are positive,
    // so -1 cannot be taken for one.
    const int kNone = -1;
    struct Case {
        const char* name;
        std::vector<Entry> snapshot;
        std::function<void(RawServiceMountQuery&)> adjust;
        int outcome;  // 0: the URL, kNone: no mount, else the error
    };
    // The right folder under another file system's name. The lookup must pass over such a row and
    // report no mount, not refuse it as a bad match.
    Entry plainFuse = servedEntry(point);
    plainFuse.filesystem = "ext4";
    Entry otherSource = servedEntry(point);
    otherSource.source = "/home/u/b.tvc";
    const auto nothing = [](RawServiceMountQuery&) {};
    // No matching row gives an empty result, while a match that cannot be proved gives ESTALE. Two
    // rows at one point, IDs 41 and 42, are refused rather than settled by taking the first. The
    // row called "without noexec" carries kReadOnly alone, so the bit it lacks is kDoNotBrowse.
    const Case cases[] = {
        {"no mount at all", {}, nothing, kNone},
        {"only another file system there", {plainFuse}, nothing, kNone},
        {"the served mount", {servedEntry(point)}, nothing, 0},
        {"the served mount at the expected point",
         {servedEntry(point)},
         [&](RawServiceMountQuery& q) { q.serviceURL = StorageURL::fileURL(point); },
         0},
        {"an expected point of another request",
         {servedEntry(point)},
         [&](RawServiceMountQuery& q) { q.serviceURL = StorageURL::fileURL(root.path() + "/Tessarine RAW X"); },
         ESTALE},
        {"two matches", {servedEntry(point), servedEntry(point, kServedFlags, 42)}, nothing, ESTALE},
        {"read-write where read-only is expected",
         {servedEntry(point, KernelMountTable::kDoNotBrowse)},
         nothing,
         ESTALE},
        {"read-only where read-write is expected",
         {servedEntry(point)},
         [](RawServiceMountQuery& q) { q.readOnly = false; },
         ESTALE},
        {"without noexec", {servedEntry(point, KernelMountTable::kReadOnly)}, nothing, ESTALE},
        {"the recorded identity", {servedEntry(point)}, [&](RawServiceMountQuery& q) { q.identity = identity; }, 0},
        {"remounted: another mount ID",
         {servedEntry(point, kServedFlags, 43)},
         [&](RawServiceMountQuery& q) { q.identity = identity; },
         ESTALE},
        {"the identity's source differs",
         {otherSource},
         [&](RawServiceMountQuery& q) { q.identity = identity; },
         ESTALE},
        {"the expected source differs",
         {otherSource},
         [](RawServiceMountQuery& q) { q.expectedSource = "/home/u/a.tvc"; },
         ESTALE},
        {"the private check on a 0700 folder",
         {servedEntry(point)},
         [](RawServiceMountQuery& q) { q.privateMountPoint = true; },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh query for each row, so that what one row's `adjust` sets does not reach the
        // next.
        RawServiceMountQuery query;
        query.requestID = request;
        c.adjust(query);
        // Kept outside the lambda because rawLookupOutcome hands back just the code. It stays
        // empty when the lookup throws.
        std::optional<StorageURL> found;
        const int outcome = rawLookupOutcome([&] { found = lookupRawServiceMountIn(query, c.snapshot, root.path()); });
        // kNone is never compared with `outcome`: such a row wants a normal return, 0, with
        // nothing found.
        if (c.outcome == kNone) {
            EXPECT_EQ(outcome, 0);
            EXPECT_FALSE(found);
        } else {
            EXPECT_EQ(outcome, c.outcome);
            if (c.outcome == 0) {
                EXPECT_EQ(found, StorageURL::fileURL(point));
            }
        }
    }
}

// Takes one folder through mode 0755, mode 0700, a foreign owner and finally a plain file. The
// unchecked query is the control: where it still finds the mount, the refusal must come from the
// private check.
TEST(RawServiceMountLookup, ThePrivateCheckWantsTheUsersOwn0700Folder) {
    RawLookupRoot root;
    const Uuid request = randomUuid();
    RawServiceMountQuery checked;
    checked.requestID = request;
    checked.privateMountPoint = true;
    RawServiceMountQuery unchecked = checked;
    unchecked.privateMountPoint = false;

    // This name hides the open() function, so the calls further down need their leading `::`.
    const std::string open = root.point(request, 0755);
    // Built once and used to the end. The rows never change, so a different answer later comes
    // from the folder on disk.
    const std::vector<Entry> snapshot = {servedEntry(open)};
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
    EXPECT_EQ(lookupRawServiceMountIn(unchecked, snapshot, root.path()), StorageURL::fileURL(open));

    ::chmod(open.c_str(), 0700);
    EXPECT_EQ(lookupRawServiceMountIn(checked, snapshot, root.path()), StorageURL::fileURL(open));
    // Giving a folder away takes root. Other users skip this step and still run the rest.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(open.c_str(), 4242, 4242), 0);
        EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
        EXPECT_EQ(lookupRawServiceMountIn(unchecked, snapshot, root.path()), StorageURL::fileURL(open));
    }
    // A file in the mount point's place is no private folder.
    std::filesystem::remove(open);
    ::close(::open(open.c_str(), O_CREAT | O_WRONLY, 0700));
    // The file is the user's own and has mode 0700, which leaves its type as the ground for
    // refusal.
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

// The file-system test host serving its in-memory volume at "<root>/Tessarine
// RAW <UUID>" with "nobrowse", in a process of its own; unmounted and waited
// for by the destructor.
class RawServiceTestMount {
public:
    // Works from the test's own executable, so the current folder does not matter. A test at
    // /b/x/y/z/test gives /b/platform/fskit/testhost/tessarine_fskit_testhost.
    static std::string hostPath() {
        char self[4096] = {};
        // readlink adds no terminating zero, hence the explicit length below. On failure the path
        // is empty, access() then fails on it and skipReason reports the host as not built.
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return {};
        const std::filesystem::path build =
            std::filesystem::path(std::string(self, size_t(length))).parent_path() / "../../../platform/fskit/testhost";
        return (build / "tessarine_fskit_testhost").lexically_normal().string();
    }
    static std::string skipReason() {
        if (::geteuid() != 0) return "needs root to mount FUSE volumes";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
        if (::access(hostPath().c_str(), X_OK) != 0) return "needs the tessarine_fskit_testhost target built";
        return {};
    }

    // Starts the host and blocks until it has written its ready line or closed the pipe. Failures
    // are not thrown, so callers must test mounted() first.
    RawServiceTestMount(const RawLookupRoot& root, const Uuid& request, const std::string& options) {
        point_ = root.point(request);
        source_ = root.path() + "/volume.tvc";
        // The in-memory volume recognises its source by this first line.
        std::ofstream(source_) << "tessarine-test-volume\n";
        int fds[2];
        // Close-on-exec keeps the read end out of the host; the child lifts the flag from the
        // write end alone. On failure pid_ is still -1, so unmount() has nothing to do.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> strings = {hostPath(), "mount", "-o",         options,
                                            source_,    point_,  "--ready-fd", std::to_string(fds[1])};
        // These pointers lead into `strings`, which must not change before the exec. Both are
        // built ahead of the fork, so the child allocates nothing.
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::fcntl(fds[1], F_SETFD, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its own write end by now. Otherwise a host that dies early would
        // never bring end-of-file and this loop would hang.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') ready_ += c;
        ::close(fds[0]);
    }
    ~RawServiceTestMount() { unmount(); }
    RawServiceTestMount(const RawServiceTestMount&) = delete;
    RawServiceTestMount& operator=(const RawServiceTestMount&) = delete;

    bool mounted() const { return ready_.find("\"ok\":true") != std::string::npos; }
    const std::string& readyLine() const { return ready_; }
    const std::string& point() const { return point_; }
    const std::string& source() const { return source_; }
    // May be called twice: the test calls it to look at the state afterwards, and the destructor's
    // call then finds pid_ at -1.
    void unmount() {
        if (pid_ <= 0) return;
        if (::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
        int status = 0;
        // Waits up to 300 times 100 ms, about 30 seconds. Once this loop has reaped the host, the
        // next waitpid answers -1 and not 0, so the kill is skipped.
        for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string point_;
    std::string source_;
    std::string ready_;
    pid_t pid_ = -1;
};

TEST(RawServiceMountLookupOnFuse, FindsAndProvesTheHostsVolume) {
    if (const std::string reason = RawServiceTestMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    RawLookupRoot root;
    const Uuid request = randomUuid();
    RawServiceTestMount mount(root, request, "ro,nobrowse");
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();

    const auto snapshot = KernelMountTable::scan();
    const auto entry =
        std::find_if(snapshot.begin(), snapshot.end(), [&](const Entry& e) { return e.point == mount.point(); });
    ASSERT_NE(entry, snapshot.end());
    EXPECT_EQ(entry->filesystem, "tessarine");
    EXPECT_TRUE(entry->mountFlags & KernelMountTable::kDoNotBrowse);

    RawServiceMountQuery query;
    query.requestID = request;
    EXPECT_EQ(lookupRawServiceMountIn(query, snapshot, root.path()), StorageURL::fileURL(mount.point()));
    query.serviceURL = StorageURL::fileURL(mount.point());
    // The identity is taken from the kernel's own row, so this lookup proves the mount against
    // what was really recorded for it.
    query.identity = NativeTVCServiceIdentity{entry->fileSystemID, entry->source};
    EXPECT_EQ(lookupRawServiceMountIn(query, snapshot, root.path()), StorageURL::fileURL(mount.point()));

    RawServiceMountQuery remounted = query;
    // Changes the copy's identity alone; an ID one higher plays the same source mounted again.
    remounted.identity->fileSystemID += 1;
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(remounted, snapshot, root.path()); }), ESTALE);
    RawServiceMountQuery writable = query;
    writable.readOnly = false;
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(writable, snapshot, root.path()); }), ESTALE);

    mount.unmount();
    // Needs a new scan, as the old snapshot still lists the mount. Even with a recorded identity,
    // a mount that has gone is an empty result and not an error.
    EXPECT_FALSE(lookupRawServiceMountIn(query, KernelMountTable::scan(), root.path()));
}

// Differs from the test above in the missing "nobrowse" option. The mount is matched and then
// refused, so the answer is ESTALE and not "no mount".
TEST(RawServiceMountLookupOnFuse, AVolumeMountedForBrowsingIsRefused) {
    if (const std::string reason = RawServiceTestMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    RawLookupRoot root;
    const Uuid request = randomUuid();
    RawServiceTestMount mount(root, request, "ro");
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    RawServiceMountQuery query;
    query.requestID = request;
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(query, KernelMountTable::scan(), root.path()); }), ESTALE);
}

}  // namespace
}  // namespace tessarine
