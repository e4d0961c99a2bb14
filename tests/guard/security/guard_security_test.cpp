// The protection service against local users: a real tessarine-guard on a
// private socket, two unprivileged users made for the suite, and the peer
// tool playing their clients, well-behaved and hostile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/runtime/closed_storages.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"
#include "tests/guard/security/local_users.h"
#include "tests/support/eventually.h"

namespace tessarine {
namespace {

using namespace guard_testing;
using Clock = std::chrono::steady_clock;
using testing::eventually;

bool immutable(const std::string& path) {
    struct statx status {};
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
}

// Looks at a file's immutable flag without opening it (an open descriptor
// would count as a holder), as often as it can, until it goes.
class FlagWatch {
public:
    explicit FlagWatch(std::string path)
        : path_(std::move(path)), thread_([this] {
              while (!stop_) (immutable(path_) ? set_ : clear_) = true;
          }) {}
    ~FlagWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool everSet() const { return set_; }
    bool everClear() const { return clear_; }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> set_{false};
    std::atomic<bool> clear_{false};
    std::thread thread_;
};

// Writes to a file from an open descriptor until it goes, counting refusals.
class Writer {
public:
    explicit Writer(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), thread_([this] {
              while (!stop_)
                  if (::pwrite(fd_, "w", 1, 0) != 1) ++refused_;
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    int refused() const { return refused_; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

class GuardSecurity : public ::testing::Test, protected WithSuiteUsers {
protected:
    static void SetUpTestSuite() { makeSuiteUsers("tgs"); }
    static void TearDownTestSuite() { dropSuiteUsers(); }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        ASSERT_TRUE(owner_->made() && other_->made()) << "useradd failed";
        guard_ = std::make_unique<RunningGuard>(TESSARINE_GUARD_PEER_BINARY);
        ASSERT_TRUE(guard_->ready()) << guard_->log();
        for (const LocalUser* user : {owner_, other_}) {
            for (const std::string& folder : {home(*user), mountRoot(*user)}) {
                std::filesystem::create_directories(folder);
                ASSERT_EQ(::chown(folder.c_str(), user->uid(), user->gid()), 0);
            }
        }
    }
    // Whatever a test left running as the users, and their mounts, go before the folder does.
    void TearDown() override {
        if (!guard_) return;
        users_->stopProcesses();
        unmountBelow(guard_->file(""));
        guard_.reset();
    }

    std::string home(const LocalUser& user) const { return guard_->file("home-" + user.name()); }
    std::string mountRoot(const LocalUser& user) const { return guard_->file("mnt/" + user.name()); }
    // A storage file of `user`'s own, readable by everybody.
    std::string storageOf(const LocalUser& user, const std::string& name) const {
        const std::string path = home(user) + "/" + name;
        std::ofstream(path) << "storage of " << user.name();
        ::chown(path.c_str(), user.uid(), user.gid());
        ::chmod(path.c_str(), 0644);
        return path;
    }
    std::unique_ptr<PeerRun> peer(const LocalUser& user, std::vector<std::string> part) const {
        return std::make_unique<PeerRun>(user, guard_->socket(), std::move(part));
    }
    // Readiness goes false for a moment at every change of the machine's
    // mount table (other tests mount all the time): ready within seconds.
    bool readyFor(const LocalUser& user) const {
        return eventually(
            [&] {
                PeerRun run(user, guard_->socket(), {"status"});
                return run.line(10'000) == "ready";
            },
            std::chrono::seconds(15));
    }

    std::unique_ptr<RunningGuard> guard_;
};

TEST_F(GuardSecurity, AUserMountsOwnStorageAndTheFlagLiftsAfterTheEject) {
    ASSERT_TRUE(fuse_->usable());
    const std::string storage = storageOf(*owner_, "own.tvc");
    auto mount = peer(*owner_, {"mount", storage, mountRoot(*owner_) + "/own"});
    ASSERT_EQ(mount->line(), "mounted") << guard_->log();
    EXPECT_TRUE(immutable(storage));
    EXPECT_TRUE(readyFor(*owner_));
    mount->closeInput();
    EXPECT_EQ(mount->line(), "released");
    EXPECT_FALSE(immutable(storage));
}

// Refused reserves never flag the file, not even for a moment, and the
// owner's writes in flight go on.
TEST_F(GuardSecurity, ReservesOfFilesTheRequesterMayNotLockAreRefusedWithoutAFlag) {
    const std::string othersStorage = storageOf(*owner_, "others.tvc");
    const std::string rootFile = guard_->file("root-owned.tvc");
    std::ofstream(rootFile) << "root";
    ::chmod(rootFile.c_str(), 0644);
    const std::string link = home(*other_) + "/link.tvc";
    ASSERT_EQ(::link(rootFile.c_str(), link.c_str()), 0);
    const std::string written = storageOf(*owner_, "written.tvc");

    struct Row {
        const char* what;
        std::string path;
        bool withWriter;
    };
    for (const Row& row : {Row{"another user's readable storage", othersStorage, false},
                           Row{"a hard link to a root-owned file", link, false},
                           Row{"a storage another process writes to", written, true}}) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<Writer> writer;
        if (row.withWriter) {
            writer = std::make_unique<Writer>(row.path);
            ASSERT_TRUE(writer->open());
        }
        FlagWatch watch(row.path);
        auto reserve = peer(*other_, {"reserve", row.path});
        EXPECT_EQ(reserve->line(), "refused");
        reserve->closeInput();
        ASSERT_TRUE(reserve->exited(10'000));
        EXPECT_FALSE(watch.everSet());
        if (writer) {
            EXPECT_EQ(writer->refused(), 0);
        }
    }
    EXPECT_TRUE(readyFor(*owner_));
    EXPECT_TRUE(readyFor(*other_));
}

// While closed storages are protected, what a user can make the service flag
// is a storage file of their own, and only so many of them.
TEST_F(GuardSecurity, ClosedStorageProtectionFlagsNoFileTheUserCouldNotChangeAndOnlySoMany) {
    const std::string rootFile = guard_->file("root-owned");
    std::ofstream(rootFile) << "root";
    ::chmod(rootFile.c_str(), 0644);
    const std::string linked = home(*other_) + "/linked.tvc";
    ASSERT_EQ(::link(rootFile.c_str(), linked.c_str()), 0);
    const std::string victim = home(*owner_) + "/notes";
    std::ofstream(victim) << "notes";
    const std::string named = home(*other_) + "/named.tvc";
    ASSERT_EQ(::symlink(victim.c_str(), named.c_str()), 0);
    const std::string written = storageOf(*owner_, "written.tvc");
    auto writer = std::make_unique<Writer>(written);
    ASSERT_TRUE(writer->open());
    const std::string flood = home(*other_) + "/flood";
    std::filesystem::create_directories(flood);
    for (size_t i = 0; i < StorageGuardClosedStorages::kMaximumPerOwner + 44; ++i) {
        const std::string path = flood + "/s" + std::to_string(i) + ".tvc";
        std::ofstream(path) << i;
        ASSERT_EQ(::chown(path.c_str(), other_->uid(), other_->gid()), 0);
    }

    guard_->relaunchWithProtection(true);
    ASSERT_TRUE(guard_->ready()) << guard_->log();
    ASSERT_TRUE(guard_->logs("Looked through")) << guard_->log();
    // Made after the flood: the owner's storage still finds room.
    const std::string owners = storageOf(*owner_, "own.tvc");
    EXPECT_TRUE(eventually([&] { return immutable(owners); }, std::chrono::seconds(30))) << guard_->log();
    size_t flooded = 0;
    for (const auto& item : std::filesystem::directory_iterator(flood)) flooded += immutable(item.path());
    EXPECT_EQ(flooded, StorageGuardClosedStorages::kMaximumPerOwner);
    for (const std::string& path : {rootFile, victim, std::string(named), linked})
        EXPECT_FALSE(immutable(path)) << path;
    EXPECT_FALSE(immutable(written)) << "a file being written is left to finish";
    EXPECT_EQ(writer->refused(), 0);
    writer.reset();
    EXPECT_TRUE(eventually([&] { return immutable(written); })) << "flagged once nobody holds it";

    guard_->relaunchWithProtection(false);
    ASSERT_TRUE(guard_->ready()) << guard_->log();
    EXPECT_FALSE(immutable(owners));
    EXPECT_FALSE(immutable(written));
}

// The service makes a permit's call only for the connection that holds the
// permit: another user's connection, naming any permit, gets EPERM, and the
// closed storage stays as it is.
TEST_F(GuardSecurity, AnotherUsersConnectionGetsNoCallMadeForAnyPermit) {
    const std::string storage = storageOf(*owner_, "kept.tvc");
    guard_->relaunchWithProtection(true);
    ASSERT_TRUE(guard_->ready()) << guard_->log();
    ASSERT_TRUE(eventually([&] { return immutable(storage); }, std::chrono::seconds(30))) << guard_->log();
    for (const std::vector<std::string>& part :
         {std::vector<std::string>{"perform", randomUuid().text()},
          std::vector<std::string>{"perform", randomUuid().text(), "../../kept.tvc"}}) {
        auto perform = peer(*other_, part);
        EXPECT_EQ(perform->line(), "refused EPERM");
        perform->closeInput();
        EXPECT_TRUE(perform->exited(10'000));
    }
    EXPECT_TRUE(std::filesystem::exists(storage));
    EXPECT_TRUE(immutable(storage));
    guard_->relaunchWithProtection(false);
    ASSERT_TRUE(guard_->ready()) << guard_->log();
}

TEST_F(GuardSecurity, ReservesForWritableSourcesAreRefusedInTheReadOnlyEdition) {
    const std::string storage = storageOf(*other_, "plain.tvc");
    FlagWatch watch(storage);
    auto reserve = peer(*other_, {"reserve", storage, "plain"});
    EXPECT_EQ(reserve->line(), "refused");
    reserve->closeInput();
    EXPECT_TRUE(reserve->exited(10'000));
    EXPECT_FALSE(watch.everSet());
    EXPECT_TRUE(readyFor(*other_));
}

// A reserve whose client has gone is never carried out.
TEST_F(GuardSecurity, AbandonedReservesNeverRun) {
    const std::string storage = storageOf(*other_, "abandoned.tvc");
    FlagWatch watch(storage);
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto abandon = peer(*other_, {"abandon", storage});
        ASSERT_EQ(abandon->line(), "sent");
        ASSERT_TRUE(abandon->exited(10'000));
    }
    ::sleep(1);
    EXPECT_FALSE(watch.everSet());
    EXPECT_TRUE(readyFor(*other_));
}

// Another user's test mount naming a storage neither keeps nor adopts the
// owner's lease: the flag goes with the owner's eject, also after a restart.
TEST_F(GuardSecurity, AnotherUsersMountNamingAStorageKeepsNoLease) {
    ASSERT_TRUE(fuse_->usable());
    const std::string storage = storageOf(*owner_, "named.tvc");
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "with a restart" : "without a restart");
        auto mount = peer(*owner_, {"mount", storage, mountRoot(*owner_) + "/named"});
        ASSERT_EQ(mount->line(), "mounted") << guard_->log();
        auto fake = peer(*other_, {"mount", storage, mountRoot(*other_) + "/fake"});
        EXPECT_EQ(fake->line(), "refused");
        // The other user's mount of the same file, made without a lease.
        auto bare = peer(*other_, {"test-mount", storage, mountRoot(*other_) + "/bare"});
        ASSERT_EQ(bare->line(), "mounted");
        if (restart) {
            guard_->stop();
            guard_->launch();
            ASSERT_TRUE(guard_->ready());
            EXPECT_TRUE(immutable(storage)) << "the owner's mount keeps its flag across the restart";
        }
        mount->closeInput();
        ASSERT_TRUE(mount->exited(20'000));
        EXPECT_TRUE(eventually([&] { return !immutable(storage); }, std::chrono::seconds(15))) << guard_->log();
        EXPECT_TRUE(readyFor(*owner_));
        EXPECT_TRUE(readyFor(*other_));
    }
}

// One user's connections and leases while another user's storage is
// mounted: the mounted storage keeps its flag, and both are served after.
TEST_F(GuardSecurity, OneUsersConnectionsAndLeasesCannotUnprotectAnothersMount) {
    ASSERT_TRUE(fuse_->usable());
    const std::string storage = storageOf(*owner_, "mounted.tvc");
    auto mount = peer(*owner_, {"mount", storage, mountRoot(*owner_) + "/mounted"});
    ASSERT_EQ(mount->line(), "mounted") << guard_->log();
    FlagWatch watch(storage);

    auto connections = peer(*other_, {"connections", "2000"});
    const auto helloes = connections->line(120'000);
    ASSERT_TRUE(helloes.has_value());
    std::vector<std::unique_ptr<PeerRun>> leases;
    for (int i = 0; i < 40; ++i)
        leases.push_back(peer(*other_, {"reserve", storageOf(*other_, "lease" + std::to_string(i) + ".tvc")}));
    int accepted = 0;
    for (auto& lease : leases) accepted += lease->line() == std::optional<std::string>("accepted");
    EXPECT_LT(accepted, 40) << "leases are capped per user";
    EXPECT_TRUE(readyFor(*owner_));

    connections.reset();
    leases.clear();
    EXPECT_TRUE(readyFor(*other_));
    watch.stop();
    EXPECT_FALSE(watch.everClear()) << "the mounted storage lost its flag for a while";
    mount->closeInput();
    EXPECT_EQ(mount->line(), "released");
    EXPECT_FALSE(immutable(storage));
}

// Clients that never read their replies, that flood the service, or whose
// readability check never ends do not hold up anybody else, and the service
// still stops at once.
TEST_F(GuardSecurity, StalledFloodingAndTrappingClientsDoNotHoldUpOthers) {
    ASSERT_TRUE(fuse_->usable());
    auto trap = peer(*other_, {"probe-trap", home(*other_)});
    const auto trapped = trap->line(30'000);
    ASSERT_TRUE(trapped == "trapped" || trapped == "untrapped") << trapped.value_or("nothing");
    if (trapped == "untrapped") std::cout << "no readability check could be made to hang\n";
    auto stalled = peer(*other_, {"never-read"});
    ASSERT_EQ(stalled->line(), "stuffed");
    auto flood = peer(*other_, {"flood", "3"});
    ::usleep(500'000);

    PeerRun status(*owner_, guard_->socket(), {"status"});
    const auto answer = status.line(10'000);
    EXPECT_TRUE(answer == "ready" || answer == "unready") << answer.value_or("no answer");
    const auto milliseconds = status.line(10'000);
    ASSERT_TRUE(milliseconds.has_value());
    EXPECT_LT(std::stoi(*milliseconds), 1000) << "the status exchange took that long";
    const std::string storage = storageOf(*owner_, "during.tvc");
    auto reserve = peer(*owner_, {"reserve", storage});
    EXPECT_EQ(reserve->line(10'000), "accepted");
    reserve->closeInput();
    ASSERT_TRUE(reserve->exited(10'000));

    const auto stopping = Clock::now();
    guard_->stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
}

// A folder of /media for one test, emptied of mounts and removed whatever happens.
struct MediaFolder {
    explicit MediaFolder(std::string path) : path(std::move(path)) { std::filesystem::create_directories(this->path); }
    ~MediaFolder() {
        unmountBelow(path + "/");
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Under sudo root mounts for the user who ran it in /media/<that user>: root's
// lease binds that mount of root's. A user's own mount in another user's
// media folder lies under none of that user's roots and binds nothing.
TEST_F(GuardSecurity, RootsMountInASudoUsersMediaFolderBindsAndAnotherUsersDoesNot) {
    ASSERT_TRUE(fuse_->usable());
    MediaFolder media("/media/" + owner_->name());
    const std::string storage = storageOf(*owner_, "sudo.tvc");
    {
        PeerRun mount(0, 0, guard_->socket(), {"mount", storage, media.path + "/sudo"});
        ASSERT_EQ(mount.line(), "mounted") << guard_->log();
        EXPECT_TRUE(immutable(storage));
        mount.closeInput();
        EXPECT_EQ(mount.line(), "released");
    }
    EXPECT_TRUE(eventually([&] { return !immutable(storage); }, std::chrono::seconds(15))) << guard_->log();

    const std::string intruding = media.path + "/intruder";
    std::filesystem::create_directories(intruding);
    ASSERT_EQ(::chown(intruding.c_str(), other_->uid(), other_->gid()), 0);
    auto mount = peer(*other_, {"mount", storageOf(*other_, "own.tvc"), intruding + "/own"});
    EXPECT_EQ(mount->line(), "not activated") << guard_->log();
    mount->closeInput();
    EXPECT_TRUE(mount->exited(20'000));
}

TEST_F(GuardSecurity, APathHoldingANewlineIsLoggedAsOneEscapedLine) {
    const std::string path = home(*other_) + "/x\nforged line.tvc";
    auto reserve = peer(*other_, {"reserve", path});
    EXPECT_EQ(reserve->line(), "refused");
    ASSERT_TRUE(guard_->logs("x\\nforged line.tvc")) << guard_->log();
    EXPECT_EQ(guard_->log().find("\nforged line"), std::string::npos);
}

}  // namespace
}  // namespace tessarine
