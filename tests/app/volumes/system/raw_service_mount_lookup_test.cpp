// The raw service mount lookup over mount-table snapshots made by the test,
// with mount points that are real folders (for the private check).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/volumes/system/raw_service_mount_lookup.h"
#include "engine/interface/errors/platform_error.h"

namespace tessarine {
namespace {

using Entry = NativeTVCKernelMounts::Entry;

constexpr uint32_t kServedFlags = NativeTVCKernelMounts::kDoNotBrowse | NativeTVCKernelMounts::kReadOnly;

class RawLookupRoot {
public:
    RawLookupRoot() {
        char path[] = "/tmp/tessarine-raw-lookup-XXXXXX";
        if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        root_ = path;
    }
    ~RawLookupRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // "<root>/Tessarine RAW <UUID>" made as a folder with `mode`.
    std::string point(const Uuid& request, mode_t mode = 0700) const {
        const std::string path = root_ + "/Tessarine RAW " + request.text();
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& path() const { return root_; }

private:
    std::string root_;
};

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
    const NativeTVCServiceIdentity identity{41, "/home/u/a.tvc"};
    const int kNone = -1;
    struct Case {
        const char* name;
        std::vector<Entry> snapshot;
        std::function<void(RawServiceMountQuery&)> adjust;
        int outcome;  // 0: the URL, kNone: no mount, else the error
    };
    Entry plainFuse = servedEntry(point);
    plainFuse.filesystem = "ext4";
    Entry otherSource = servedEntry(point);
    otherSource.source = "/home/u/b.tvc";
    const auto nothing = [](RawServiceMountQuery&) {};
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
         {servedEntry(point, NativeTVCKernelMounts::kDoNotBrowse)},
         nothing,
         ESTALE},
        {"read-only where read-write is expected",
         {servedEntry(point)},
         [](RawServiceMountQuery& q) { q.readOnly = false; },
         ESTALE},
        {"without noexec", {servedEntry(point, NativeTVCKernelMounts::kReadOnly)}, nothing, ESTALE},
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
        RawServiceMountQuery query;
        query.requestID = request;
        c.adjust(query);
        std::optional<StorageURL> found;
        const int outcome = rawLookupOutcome([&] { found = lookupRawServiceMountIn(query, c.snapshot, root.path()); });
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

TEST(RawServiceMountLookup, ThePrivateCheckWantsTheUsersOwn0700Folder) {
    RawLookupRoot root;
    const Uuid request = Uuid::random();
    RawServiceMountQuery checked;
    checked.requestID = request;
    checked.privateMountPoint = true;
    RawServiceMountQuery unchecked = checked;
    unchecked.privateMountPoint = false;

    const std::string open = root.point(request, 0755);
    const std::vector<Entry> snapshot = {servedEntry(open)};
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
    EXPECT_EQ(lookupRawServiceMountIn(unchecked, snapshot, root.path()), StorageURL::fileURL(open));

    ::chmod(open.c_str(), 0700);
    EXPECT_EQ(lookupRawServiceMountIn(checked, snapshot, root.path()), StorageURL::fileURL(open));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(open.c_str(), 4242, 4242), 0);
        EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
        EXPECT_EQ(lookupRawServiceMountIn(unchecked, snapshot, root.path()), StorageURL::fileURL(open));
    }
    // A file in the mount point's place is no private folder.
    std::filesystem::remove(open);
    ::close(::open(open.c_str(), O_CREAT | O_WRONLY, 0700));
    EXPECT_EQ(rawLookupOutcome([&] { lookupRawServiceMountIn(checked, snapshot, root.path()); }), ESTALE);
}

}  // namespace
}  // namespace tessarine
