// A storage file published by copying onto an exFAT volume, supervised by
// the creation client against a protection service in this process: the
// service's event rules see the client's unlink through a syscall gate, and
// the creation's notification as a kernel source would send it.
//
// Root mounts the volume for uid 65534 and starts the service; the child
// tests then run on as that uid (their saved uid stays 0 for the clean-up).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/protection/storage_guard_creation_client.h"
#include "app/protection/storage_guard_creation_diagnostic.h"
#include "base/errors/platform_error.h"
#include "engine/creation/exfat_copy_diagnostic.h"
#include "engine/creation/storage_creation_file.h"
#include "guard/events/guard_prototype_service.h"
#include "platform/log/unified_log.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/guard/control/other_user.h"
#include "tests/support/scoped_file_system_type_name.h"
#include "tests/support/syscall_gate.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::guard_testing {
namespace {

using creation_test::ImageMount;
constexpr const char* kExFATCreationChild = "TESSARINE_TEST_EXFAT_CREATION_CHILD";

// An owner whose creation is reported to the service's rules just before
// its claim, as a kernel source would report it (the engine creates the file
// with its own call, which no gate sees).
class ReportedCreationOwner final : public StorageCreationOwnership {
public:
    ReportedCreationOwner(std::shared_ptr<StorageCreationOwnership> inner, testing::SyscallGate& gate)
        : inner_(std::move(inner)), gate_(gate) {}
    void begin() override {
        calls.push_back("begin");
        inner_->begin();
    }
    void claim(int descriptor, const std::string& fullPath) override {
        calls.push_back("claim");
        gate_.reportCreated(AT_FDCWD, fullPath.c_str());
        inner_->claim(descriptor, fullPath);
        if (auto* client = dynamic_cast<StorageGuardCreationClient*>(inner_.get())) claimed = client->claimID();
        if (afterClaim) afterClaim(descriptor, fullPath);
    }
    void removeCreated(int descriptor, int parentDirectory, const std::string& name) override {
        calls.push_back("removeCreated");
        inner_->removeCreated(descriptor, parentDirectory, name);
    }
    void release() override {
        calls.push_back("release");
        inner_->release();
    }

    std::vector<std::string> calls;
    std::optional<Uuid> claimed;
    std::function<void(int descriptor, const std::string& fullPath)> afterClaim;

private:
    std::shared_ptr<StorageCreationOwnership> inner_;
    testing::SyscallGate& gate_;
};

class CreationOnExFAT : public InProcessGuardWithOperations {
protected:
    CreationOnExFAT() {
        authority.peerMatches = [](const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
                                   const std::vector<ExecutableIdentity>&) {
            const auto own = ProcessToken::current().value_or(ProcessToken{}).bytes();
            return peer.pid == ::getpid() && std::equal(token.begin(), token.end(), own.begin(), own.end());
        };
    }
    void SetUp() override {
        if (const std::string reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty())
            GTEST_SKIP() << reason;
        InProcessGuardWithOperations::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        exfat = std::make_unique<ImageMount>(ImageMount::Kind::exfatFuse, "32M", kUnprivilegedUid);
        ASSERT_TRUE(exfat->ready());
        GuardPrototypeService::Services services;
        services.memory = runtime->memory();
        services.server = storageGuardEventServerHooks(*server);
        services.diagnostics = &diagnostics;
        services.log = [](const std::string&) {};
        services.clock = clock;
        rules = std::make_unique<GuardPrototypeService>(source, std::move(services));
        rules->markControlReady();
        std::string reason;
        ASSERT_TRUE(rules->start(reason)) << reason;
        beforeActing();
        if (HasFatalFailure()) return;
        // The gate's calls are made as the process is from here on.
        gate = std::make_unique<testing::SyscallGate>(source, clock, true);
    }
    // What a variant does, still as root, before the actor's part begins.
    virtual void beforeActing() {}
    void TearDown() override {
        InProcessGuardWithOperations::TearDown();
        exfat.reset();
    }
    StorageGuardClientEndpoint clientEndpoint() {
        StorageGuardClientEndpoint endpoint;
        endpoint.socketPath = folder.file("run/control.sock");
        endpoint.serviceExecutable = ownExecutable();
        endpoint.clock = clock;
        endpoint.fileCalls.unlinkat = gate->calls().unlinkat;
        return endpoint;
    }
    std::shared_ptr<ReportedCreationOwner> owner() {
        return std::make_shared<ReportedCreationOwner>(std::make_shared<StorageGuardCreationClient>(clientEndpoint()),
                                                       *gate);
    }
    // The publication of `name` with `bytes`, off the main thread; `during`
    // runs at the copy's first checkpoint. The discard's failure, if any.
    std::exception_ptr publish(const std::string& name, const std::shared_ptr<ReportedCreationOwner>& supervisor,
                               std::function<void()> during, bool* published) {
        std::exception_ptr discarded;
        std::thread([&] {
            StorageCreationFile staging(exfat->file(name), false, supervisor, std::nullopt, 0);
            EXPECT_TRUE(staging.usesExFATCopy());
            std::vector<uint8_t> bytes(1'048'577, 0x5A);
            EXPECT_EQ(::pwrite(staging.descriptor(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
            staging.copyCheckpoint = [during = std::move(during)](uint64_t, uint64_t, StorageCreationControl*) {
                during();
            };
            try {
                staging.publish(nullptr);
                *published = true;
            } catch (...) {
                *published = false;
            }
            discarded = staging.discard();
        }).join();
        return discarded;
    }
    // A claim of the file from a connection of its own, the fake clock
    // moving on 50 ms after each lookup until the reply comes.
    std::optional<StorageGuardCreationClaimReply> claimAgain(int descriptor, const std::string& path) {
        auto channel = connect();
        const auto token = ProcessToken::current().value_or(ProcessToken{}).bytes();
        ControlRequest request{++channel->id, "claimCreatedStorage:file:withReply:",
                               encodeGuardRecord(StorageGuardCreationClaimRequest{
                                   server->currentStatus().instance, path, {token.begin(), token.end()}}),
                               std::nullopt, false};
        request.descriptor = std::make_shared<const PassedDescriptor>(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!channel->channel.send(request)) return std::nullopt;
        for (int step = 0; step < 40; ++step) {
            ControlReply reply;
            if (channel->channel.readReply(20, reply) == ControlClientChannel::Wait::reply)
                return decodeGuardRecord<StorageGuardCreationClaimReply>(reply.data);
            clock->advance(std::chrono::milliseconds(50));
            // Each status is asked on the worker, after the timers that came due.
            server->currentStatus();
            server->currentStatus();
        }
        return std::nullopt;
    }
    static bool existsAt(const std::string& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0;
    }

    std::unique_ptr<ImageMount> exfat;
    SerialQueue diagnostics{"com.ombrix.tessarinemount.guard.diagnostics"};
    testing::SimulatedGuardEventSource source;
    std::unique_ptr<GuardPrototypeService> rules;
    std::unique_ptr<testing::SyscallGate> gate;
};

// The same, the actor (this process from the gate on: the engine's copy and
// the creation client) running as the uid the volume is mounted for.
class CreationOnExFATChild : public CreationOnExFAT {
protected:
    // A claim is taken from a connection of that uid only.
    CreationOnExFATChild() {
        authority.peerMatches = [matches = authority.peerMatches](const StorageGuardOperationPeer& peer,
                                                                  std::span<const uint8_t> token,
                                                                  const std::vector<ExecutableIdentity>& binaries) {
            return peer.uid == kUnprivilegedUid && matches(peer, token, binaries);
        };
    }
    void SetUp() override {
        if (!std::getenv(kExFATCreationChild)) GTEST_SKIP() << "runs as the child of CreationOnExFATAsUser";
        CreationOnExFAT::SetUp();
    }
    // blkid reads the loop device, which only root may: the uid is given
    // root's answer for this volume, taken before the change.
    void beforeActing() override {
        const int root = ::open(exfat->mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
        struct stat volume {};
        std::string type;
        const bool examined = ::fstat(root, &volume) == 0 && systemFileSystemTypeName(root, type) == 0;
        ::close(root);
        ASSERT_TRUE(examined);
        ASSERT_EQ(type, "exfat");
        types.emplace([device = volume.st_dev](int fd, std::string& name) {
            struct stat file {};
            if (::fstat(fd, &file) == 0 && file.st_dev == device) return name = "exfat", 0;
            return systemFileSystemTypeName(fd, name);
        });
        user.emplace(kUnprivilegedUid);
        ASSERT_TRUE(user->running());
    }
    void TearDown() override {
        gate.reset();
        user.reset();
        EXPECT_EQ(::geteuid(), 0u);
        CreationOnExFAT::TearDown();
    }

    std::optional<ScopedFileSystemTypeName> types;
    std::optional<ProcessRunningAs> user;
};

TEST(CreationOnExFATAsUser, TheCopyRouteOfAnUnprivilegedUidIsSupervisedByTheService) {
    if (const std::string reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty())
        GTEST_SKIP() << reason;
    for (const char* name : {"CreationOnExFATChild.APublishedCopyIsClaimedFromItsReceiptAndReleased",
                             "CreationOnExFATChild.AFailedCopyRemovesExactlyItsFileThroughThePermit",
                             "CreationOnExFATChild.AFileSwappedInUnderTheNameIsKeptAndTheDiscardFails",
                             "CleanupDiagnosticOnExFATChild.TheEnginesFailedCopyProvesEveryRefusalOfTheMode"}) {
        const auto run = runOwnTestAs(0, name, {std::string(kExFATCreationChild) + "=1"});
        EXPECT_TRUE(run.passed) << run.output;
    }
}

TEST_F(CreationOnExFATChild, APublishedCopyIsClaimedFromItsReceiptAndReleased) {
    UnifiedLogCapture log;
    auto supervisor = owner();
    // The receipt is used up: the still empty file claimed once more waits in vain.
    std::optional<StorageGuardCreationClaimReply> again;
    supervisor->afterClaim = [&](int descriptor, const std::string& path) { again = claimAgain(descriptor, path); };
    bool published = false;
    EXPECT_EQ(publish(
                  "new.tvc", supervisor, [] {}, &published),
              nullptr);
    EXPECT_TRUE(published);
    EXPECT_TRUE(supervisor->claimed) << "the claim got its identifier";
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->id);
    EXPECT_EQ(supervisor->calls, (std::vector<std::string>{"begin", "claim", "release", "release"}));
    EXPECT_TRUE(existsAt(exfat->file("new.tvc")));
    EXPECT_EQ(log.messages("notice-delivery"),
              (std::vector<std::string>{"Creation ownership claimed from kernel receipt and retained descriptor",
                                        "Creation ownership refused reason=kernelCreateReceipt",
                                        "Creation ownership revoked after publication"}));
}

TEST_F(CreationOnExFATChild, AFailedCopyRemovesExactlyItsFileThroughThePermit) {
    auto supervisor = owner();
    bool published = true;
    const auto discarded = publish(
        "failed.tvc", supervisor, [] { throw PlatformError::posix(EIO); }, &published);
    EXPECT_FALSE(published);
    EXPECT_EQ(discarded, nullptr) << "the service saw the permitted unlink";
    EXPECT_EQ(supervisor->calls, (std::vector<std::string>{"begin", "claim", "removeCreated", "release"}));
    EXPECT_FALSE(existsAt(exfat->file("failed.tvc")));
}

TEST_F(CreationOnExFATChild, AFileSwappedInUnderTheNameIsKeptAndTheDiscardFails) {
    auto supervisor = owner();
    bool published = true;
    const std::string path = exfat->file("swapped.tvc");
    const auto discarded = publish(
        "swapped.tvc", supervisor,
        [&] {
            ASSERT_EQ(::rename(path.c_str(), exfat->file("aside.tvc").c_str()), 0);
            std::ofstream(path) << "someone else's";
            throw PlatformError::posix(EIO);
        },
        &published);
    EXPECT_FALSE(published);
    ASSERT_NE(discarded, nullptr);
    try {
        std::rethrow_exception(discarded);
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EIO);
    } catch (...) {
        ADD_FAILURE() << "the discard failed otherwise";
    }
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

// The engine's exFAT copy diagnostic in its error mode, the cleanup
// diagnostic as its owner, run by the uid: protection is switched on by
// root's approval, and the diagnostic's root is made inside the volume.
class CleanupDiagnosticOnExFATChild : public CreationOnExFATChild {
protected:
    void beforeActing() override {
        {
            auto channel = connect();
            const auto status = server->currentStatus();
            ASSERT_EQ(resultOf(change(*channel, status, challenge(*channel).nonce, true)),
                      StorageGuardControlResult::saved);
            ASSERT_TRUE(testing::eventually([this] { return server->currentStatus().appliedEnabled == true; }));
        }
        // The engine walks the root's path opening every folder for reading.
        ASSERT_EQ(::chmod(mountRoot().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
        CreationOnExFATChild::beforeActing();
    }
    std::string mountRoot() const { return std::filesystem::path(exfat->mountPoint()).parent_path().string(); }
    std::string root() const { return exfat->file("TVM-ExFAT-Diagnostic.cleanup"); }
};

// The clock runs with the wall's: a withheld reply keeps the connection
// unread for six seconds, and the next request waits that out within its own
// five.
TEST_F(CleanupDiagnosticOnExFATChild, TheEnginesFailedCopyProvesEveryRefusalOfTheMode) {
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        while (pumping) {
            clock->advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    using Mode = StorageGuardCleanupDiagnosticMode;
    struct Row {
        Mode mode;
        std::vector<std::string> checks;
        const char* phase;
        bool expectedLoss;
        bool left;  // the partial file
    };
    const std::vector<Row> rows = {
        {Mode::replay,
         {"same_signed_connection_ready", "duplicate_claim_denied", "foreign_cleanup_denied", "foreign_release_denied",
          "cleanup_grant_received", "cleanup_replay_denied", "unlink_consumed_once", "end_replay_denied",
          "consumed_claim_release_denied", "consumed_claim_replay_denied"},
         "consumed_claim_replay_denied",
         false,
         false},
        {Mode::replyLoss,
         {"same_signed_connection_ready", "cleanup_reply_timed_out", "issued_reply_loss_confirmed",
          "foreign_receipt_hidden", "cleanup_replay_denied", "diagnostic_replay_denied", "receipt_unchanged",
          "consumed_claim_release_denied", "connection_closed_without_unlink"},
         "connection_closed_without_unlink",
         true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(rawValue(row.mode));
        auto diagnostic = std::make_shared<StorageGuardCreationClient::Diagnostic>(row.mode, clientEndpoint());
        auto supervisor = std::make_shared<ReportedCreationOwner>(diagnostic, *gate);
        std::optional<ExFATCopyDiagnostic::Report> report;
        std::thread([&] {
            try {
                report = ExFATCopyDiagnostic::run(root(), mountRoot(), ExFATCopyDiagnostic::Mode::error,
                                                  ExFATCopyDiagnostic::Format::tva, supervisor);
            } catch (...) {
                ADD_FAILURE() << "the run did not start";
            }
        }).join();
        if (!report) continue;
        EXPECT_EQ(diagnostic->checks(), row.checks);
        EXPECT_EQ(diagnostic->phase(), row.phase);
        EXPECT_EQ(diagnostic->expectedLoss(), row.expectedLoss);
        EXPECT_FALSE(diagnostic->failed());
        EXPECT_EQ(supervisor->calls, (std::vector<std::string>{"begin", "claim", "removeCreated", "release"}));
        // The copy failed as injected; only the removal differs.
        EXPECT_TRUE(report->injected) << report->json();
        EXPECT_EQ(report->origin, "posix");
        EXPECT_EQ(report->originPOSIXCode, EIO);
        EXPECT_TRUE(report->cleanupAttempted);
        EXPECT_EQ(report->cleanupSucceeded, !row.left);
        EXPECT_EQ(report->finalEntryPresent, row.left);
        EXPECT_EQ(existsAt(root() + "/" + report->runDirectory + "/copy-error.tva"), row.left);
    }
    pumping = false;
    pump.join();
}

}  // namespace
}  // namespace tessarine::guard_testing
