// A user's own native (ext4) container opened without root, attacked as a
// second user would: the real service on a private socket with polkit
// mocked on a private system bus, the peer tool as two users of the test's
// own, each serving a decrypted image through a stand-in service volume of
// their own (a fuse.tessarine mount that serves the image as "disk.raw").

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"
#include "tests/guard/control/running_guard.h"
#include "tests/guard/security/local_users.h"
#include "tests/support/eventually.h"
#include "tests/support/mock_system_bus.h"
#include "tests/support/process_files.h"

namespace tessarine {
namespace {

using namespace guard_testing;

// The name and object path the mock answers on; the service's pkcheck meets the same well-known
// polkit name on the private bus, so a different spelling here would leave the grant unset.
constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAction = "com.ombrix.tessarinemount.attach-native-image";
// Written into the image by mkfs and compared whole with what cat prints, so the trailing newline
// counts.
constexpr const char* kGreeting = "a native volume's own file\n";

// Matches by plain text prefix, in the order of the kernel's table: asking for ".../Own" would
// also return ".../Own2". A caller that means one mount point has to compare it exactly. Lines
// that do not parse are passed over.
std::vector<MountEntry> mountsBelow(const std::string& folder) {
    std::vector<MountEntry> found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint.starts_with(folder))
            found.push_back(*entry);
    return found;
}

// The loop devices whose backing file lies below `folder`.
std::vector<std::string> loopsBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    // Block devices of other kinds have no loop/backing_file entry. If /sys/block cannot be
    // opened, the error code keeps the iterator from throwing and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored)) {
        std::string backing = testing::processFileText(entry.path().string() + "/loop/backing_file");
        if (backing.starts_with(folder)) found.push_back(entry.path().filename().string());
    }
    return found;
}

// The users and the opened FUSE device are shared by the suite, while the bus, the service and the
// image are made anew for each test. Grants and attachments of one test therefore do not carry
// over into the next.
class NativeAttachSecurity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves the three shared pointers null when not root; SetUp repeats this check first,
        // before anything dereferences them.
        if (::geteuid() != 0) return;
        // The process id keeps two runs on one machine apart: process 4211 asks for users
        // "tna4211a" and "tna4211b".
        const std::string stem = "tna" + std::to_string(::getpid());
        fuse_ = std::make_unique<OpenFuseDevice>();
        owner_ = std::make_unique<LocalUser>(stem + "a");
        other_ = std::make_unique<LocalUser>(stem + "b");
    }
    static void TearDownTestSuite() {
        other_.reset();
        owner_.reset();
        fuse_.reset();
    }

    // The order matters: skips come before the assertions, so a machine lacking a tool reports a
    // skip and not a failure, and polkit's mock is up and granting before the service starts.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
        if (::access("/usr/bin/pkcheck", X_OK) != 0) GTEST_SKIP() << "pkcheck (polkitd) is not installed";
        if (!testing::programExists("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
        if (!bus_.skipReason().empty()) GTEST_SKIP() << bus_.skipReason();
        ASSERT_TRUE(bus_.failure().empty()) << bus_.failure();
        ASSERT_TRUE(owner_->made() && other_->made()) << "useradd failed";
        ASSERT_TRUE(fuse_->usable());
        ASSERT_TRUE(bus_.startTemplate("polkitd", kPolkitName));
        allow(true);
        // Launched after the bus: the service's pkcheck finds the mock.
        guard_ = std::make_unique<RunningGuard>(TESSARINE_GUARD_PEER_BINARY);
        ASSERT_TRUE(guard_->ready()) << guard_->log();
        // Made by root, then handed over one by one: only the last folder of each path changes
        // owner, so "mnt" above the two mount roots stays root's.
        for (const LocalUser* user : {owner_.get(), other_.get()}) {
            for (const std::string& folder : {home(*user), mountRoot(*user)}) {
                std::filesystem::create_directories(folder);
                ASSERT_EQ(::chown(folder.c_str(), user->uid(), user->gid()), 0);
            }
        }
        // The decrypted image: an ext4 volume Debian's mkfs made, readable by both.
        const std::string tree = guard_->file("tree");
        std::filesystem::create_directories(tree);
        std::ofstream(tree + "/greeting.txt") << kGreeting;
        image_ = guard_->file("image.ext4");
        // The file's 16 MiB size sets the size of the volume. With -d, mkfs copies the tree in by
        // itself, so preparing the image needs no mount or loop device that a later check could
        // mistake for a leftover.
        ASSERT_EQ(testing::runProgram({"truncate", "-s", "16M", image_}), 0);
        ASSERT_EQ(testing::runProgram({"mkfs.ext4", "-q", "-d", tree, image_}), 0);
        ASSERT_EQ(::chmod(image_.c_str(), 0644), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too, and then there may be no
        // service to clean up after.
        if (!guard_) return;
        for (const LocalUser* user : {owner_.get(), other_.get()})
            testing::runProgram({"pkill", "-KILL", "-u", std::to_string(user->uid())});
        // Read after the users' processes are killed and while guard_ still exists to name its
        // folder.
        std::vector<MountEntry> left = mountsBelow(guard_->file(""));
        // Backwards through the table, so that a mount made later, perhaps inside an earlier one,
        // goes first. Detaching lazily works even when the process serving a FUSE mount has just
        // been killed.
        for (auto mount = left.rbegin(); mount != left.rend(); ++mount)
            ::umount2(mount->mountPoint.c_str(), MNT_DETACH);
        guard_.reset();
    }

    void allow(bool granted) {
        // SetAllowed takes the whole list of permitted actions as an array literal and replaces
        // the previous one, so refusing means sending a list without kAction.
        const std::string actions = granted ? std::string("['") + kAction + "']" : "['']";
        ASSERT_EQ(bus_.call(kPolkitName, kPolkitPath, "org.freedesktop.DBus.Mock.SetAllowed", {actions}), 0);
    }
    std::string home(const LocalUser& user) const { return guard_->file("home-" + user.name()); }
    std::string mountRoot(const LocalUser& user) const { return guard_->file("mnt/" + user.name()); }
    // Created by root and then given to the user; with the default mode 0600 the other test user
    // cannot read it, which the refusal tests rely on.
    std::string storageOf(const LocalUser& user, const std::string& name, mode_t mode = 0600) const {
        const std::string path = home(user) + "/" + name;
        std::ofstream(path) << "storage of " << user.name();
        ::chown(path.c_str(), user.uid(), user.gid());
        ::chmod(path.c_str(), mode);
        return path;
    }
    // `part` follows the tool's user id, group id and socket on its command line. Dropping the
    // result closes the tool's input, and kills the tool if it has not ended within five seconds.
    std::unique_ptr<PeerRun> peer(const LocalUser& user, std::vector<std::string> part) const {
        return std::make_unique<PeerRun>(user, guard_->socket(), std::move(part));
    }
    // Nothing of an attach is left: no ext4 mount, no loop device over a
    // service volume's image.
    void expectNothingAttached() const {
        // Judged by file system type, because the peer's own FUSE mount may still be in this
        // folder and is no leftover of the service. Loop devices are polled instead, since the
        // kernel can release them a little after the unmount.
        for (const MountEntry& mount : mountsBelow(guard_->file("")))
            EXPECT_NE(mount.fileSystemType, "ext4") << mount.mountPoint;
        EXPECT_TRUE(testing::eventually([&] { return loopsBelow(guard_->file("")).empty(); }))
            << loopsBelow(guard_->file("")).size() << " loop devices left";
    }

    // Declared before guard_, so it is also destroyed after it and outlives the service that talks
    // to it.
    testing::MockSystemBus bus_;
    static inline std::unique_ptr<OpenFuseDevice> fuse_;
    static inline std::unique_ptr<LocalUser> owner_;
    static inline std::unique_ptr<LocalUser> other_;
    std::unique_ptr<RunningGuard> guard_;
    std::string image_;
};

TEST_F(NativeAttachSecurity, AUsersOwnImageIsMountedReadOnlyForThemAndItsDetachLeavesNothing) {
    const std::string storage = storageOf(*owner_, "own.tvc");
    auto attach = peer(*owner_, {"native-attach", storage, image_, mountRoot(*owner_), "Own"});
    const std::string point = mountRoot(*owner_) + "/Own";
    ASSERT_EQ(attach->line(), "attached " + point) << guard_->log();
    // The tool prints the id on a second line; "id 7" becomes "7" through substr(3) for the detach
    // below.
    const std::optional<std::string> id = attach->line();
    ASSERT_TRUE(id && id->starts_with("id "));

    // The list is by prefix, so the exact point is picked out; were several mounts stacked there,
    // the last one listed would win.
    std::optional<MountEntry> mounted;
    for (const MountEntry& mount : mountsBelow(point))
        if (mount.mountPoint == point) mounted = mount;
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->fileSystemType, "ext4");
    EXPECT_TRUE(mounted->readOnly());
    EXPECT_TRUE(mounted->hasMountOption("nosuid"));
    EXPECT_TRUE(mounted->hasMountOption("nodev"));
    EXPECT_TRUE(mounted->source.starts_with("/dev/loop")) << mounted->source;
    std::string read;
    // Read under the owner's ids without root's extra groups, since root could read the file
    // whatever its permissions are.
    EXPECT_EQ(
        testing::runProgram({"setpriv", "--reuid", std::to_string(owner_->uid()), "--regid",
                             std::to_string(owner_->gid()), "--clear-groups", "--", "cat", point + "/greeting.txt"},
                            &read),
        0);
    EXPECT_EQ(read, kGreeting);
    EXPECT_NE(::access((point + "/new").c_str(), F_OK), 0);
    // The test itself is root here, so permission bits would not stop the write; the failure has
    // to come from the read-only mount.
    EXPECT_NE(std::ofstream(point + "/new").good(), true) << "a read-only volume took a new file";
    // Another user cannot take it away.
    auto detach = peer(*other_, {"native-detach", id->substr(3)});
    // Knowing the id is not enough: the second user is told there is no such attachment, and the
    // file must still be there afterwards.
    EXPECT_EQ(detach->line(), "kept notFound");
    EXPECT_TRUE(std::filesystem::exists(point + "/greeting.txt"));

    // End of input is the tool's signal to let go. The mount point's folder must then be gone as
    // well, not just the mount on it.
    attach->closeInput();
    EXPECT_EQ(attach->line(), "detached");
    EXPECT_FALSE(std::filesystem::exists(point));
    expectNothingAttached();
}

// What another user, or the owner with something not theirs, asks for is
// refused before anything is attached.
TEST_F(NativeAttachSecurity, AttachesOfWhatTheUserMayNotHaveAreRefusedAndAttachNothing) {
    // A valid storage of the owner's, used in the rows whose fault lies elsewhere, so that each
    // expected refusal has a single cause.
    const std::string owners = storageOf(*owner_, "owners.tvc");
    const std::string rootOnly = guard_->file("root-only.tvc");
    std::ofstream(rootOnly) << "root";
    ::chmod(rootOnly.c_str(), 0600);
    struct Row {
        const char* what;
        const LocalUser* user;
        std::vector<std::string> part;
        std::string refusal;
        // Rows that leave this out run with polkit granting; only the last turns it off, with a
        // request that is otherwise in order.
        bool granted = true;
    };
    // The "../escape" row, joined to the mount root as "Own" is in the test above, would lead to
    // "mnt/escape", beside the owner's folder instead of inside it.
    const std::vector<Row> rows = {
        {"another user's storage behind the second user's own service volume",
         other_.get(),
         {"native-attach", owners, image_, mountRoot(*other_), "Theirs"},
         "storageUnreadable"},
        {"a storage the user cannot read",
         owner_.get(),
         {"native-attach", rootOnly, image_, mountRoot(*owner_), "Root"},
         "storageUnreadable"},
        {"an image that is no service volume's",
         owner_.get(),
         {"native-attach-file", image_, "Plain"},
         "notTheUsersImage"},
        {"a service volume outside the user's mount roots",
         owner_.get(),
         {"native-attach", owners, image_, home(*owner_), "Outside"},
         "notTheUsersImage"},
        {"a folder name that leads elsewhere",
         owner_.get(),
         {"native-attach", owners, image_, mountRoot(*owner_), "../escape"},
         "badName"},
        {"no grant of polkit",
         owner_.get(),
         {"native-attach", owners, image_, mountRoot(*owner_), "Denied"},
         "notAuthorized",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Set before the peer starts, as its request may reach polkit at once.
        allow(row.granted);
        auto attach = peer(*row.user, row.part);
        EXPECT_EQ(attach->line(), "refused " + row.refusal) << guard_->log();
        // Closed before waiting, so that a tool still reading its input can end; the row fails if
        // it has not done so within 20 seconds.
        attach->closeInput();
        EXPECT_TRUE(attach->exited(20'000));
        expectNothingAttached();
    }
    allow(true);
}

TEST_F(NativeAttachSecurity, AFloodOfAttachesFromOneUserIsBounded) {
    const std::string storage = storageOf(*owner_, "flood.tvc");
    auto flood = peer(*owner_, {"native-attach", storage, image_, mountRoot(*owner_), "Flood", "7"});
    // Seven are asked for and four must be reported, which pins the service's limit for one user:
    // raising it means changing this number. The wait is twice the default because one line
    // answers for several attaches.
    EXPECT_EQ(flood->line(60'000), "attached 4") << guard_->log();
    flood->closeInput();
    EXPECT_EQ(flood->line(60'000), "detached");
    expectNothingAttached();
}

}  // namespace
}  // namespace tessarine
