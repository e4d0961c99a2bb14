#pragma once

// A control server run inside the test process, and the requests its tests send.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "guard/events/control_server_hooks.h"
#include "guard/protocol/guard_json.h"
#include "guard/runtime/mounted_runtime.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ipc/peer_process.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/believed_authority.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine::guard_testing {

// A control server of the test's own on a private socket, its worker on a
// fake clock; the test binary is its client. Preparation of a new switch
// value answers from another thread what `prepares` says.
class InProcessGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
        ::chmod(folder.path().c_str(), 0755);
        server = std::make_unique<StorageGuardControlServer>(
            std::make_unique<StorageGuardMachinePreferences>(folder.file("state")),
            [this](bool enabled) {
                applied = enabled ? 1 : 0;
                return true;
            },
            [](const auto&, uint32_t, int32_t, const Uuid& instance, auto, auto reply) {
                reply(StorageGuardMountReply{instance, std::nullopt, false});
            },
            [this](bool, std::function<void(bool)> done) {
                preparation.async([this, done] { done(prepares.load()); });
            },
            StorageGuardControlEnvironment{clock,
                                           {[] { return std::optional<uint32_t>(); },
                                            [](const auto&) { return std::optional<pid_t>(); }, [](pid_t, int) {}},
                                           authority});
        StorageGuardControlConfiguration configuration;
        configuration.socketPath = folder.file("run/control.sock");
        configuration.stateDirectory = folder.file("state");
        configuration.clientExecutables = {std::filesystem::read_symlink("/proc/self/exe").string()};
        beforeStart();
        std::string reason;
        ASSERT_TRUE(server->start(configuration, reason)) << reason;
    }
    // What a variant installs on the server before it starts.
    virtual void beforeStart() {}

    std::unique_ptr<RawGuardChannel> connect() {
        return std::make_unique<RawGuardChannel>(folder.file("run/control.sock"));
    }
    template <class Reply>
    std::optional<Reply> ask(RawGuardChannel& channel, const std::string& selector, std::vector<uint8_t> data,
                             std::optional<std::array<uint8_t, 32>> authorization = std::nullopt, bool flag = false) {
        ControlReply reply;
        if (!channel.channel.send({++channel.id, selector, std::move(data), authorization, flag})) return std::nullopt;
        if (channel.channel.readReply(10'000, reply) != ControlClientChannel::Wait::reply) return std::nullopt;
        return decodeGuardRecord<Reply>(reply.data);
    }
    StorageGuardChallenge challenge(RawGuardChannel& channel) {
        return ask<StorageGuardChallenge>(channel, "issueChallengeWithReply:", {}).value_or(StorageGuardChallenge{});
    }
    // An administrator's approval as this root process makes it, fresh.
    static std::array<uint8_t, 32> rootForm(const std::string& right = kModifyProtectionRight,
                                            int32_t pid = ::getpid()) {
        return StorageGuardAuthorizationForm::make(right, pid, processStartTicks(::getpid()).value_or(0),
                                                   uint64_t(MonotonicClock::system()->now().count()), 1);
    }
    std::optional<StorageGuardControlReply> change(RawGuardChannel& channel, const StorageGuardStatus& from,
                                                   const Uuid& nonce, bool enabled,
                                                   std::optional<std::array<uint8_t, 32>> form = rootForm()) {
        return ask<StorageGuardControlReply>(
            channel, "changePreference:authorization:withReply:",
            encodeGuardRecord(StorageGuardPreferenceRequest{from.instance, from.revision, nonce, enabled}), form);
    }
    StorageGuardControlResult resultOf(const std::optional<StorageGuardControlReply>& reply) {
        return reply ? reply->result : StorageGuardControlResult(-1);
    }
    // Reads the channel's user's notices without consuming them.
    std::optional<StorageGuardNoticeBatch> fetchNotices(RawGuardChannel& channel) {
        return ask<StorageGuardNoticeBatch>(channel, "fetchDenialNoticesWithReply:", {});
    }
    std::optional<StorageGuardNoticeAcknowledgementReply> acknowledgeNotices(
        RawGuardChannel& channel, const StorageGuardNoticeAcknowledgement& acknowledgement) {
        return ask<StorageGuardNoticeAcknowledgementReply>(
            channel, "acknowledgeDenialNotices:withReply:", encodeGuardRecord(acknowledgement));
    }
    // Distinct identifiers no notice has.
    static std::vector<Uuid> unknownNoticeIds(size_t count) {
        std::vector<Uuid> ids;
        for (size_t i = 0; i < count; ++i) ids.push_back(randomUuid());
        return ids;
    }

    TemporaryFolder folder;
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    // Whom the server believes; a variant sets it before SetUp. The test
    // acts as root, whom the live approval refuses: the form rule alone.
    StorageGuardAuthority authority{approvedForAnyUser, StorageGuardAuthority::live().peerMatches, nullptr};
    std::atomic<int> applied{-1};
    std::atomic<bool> prepares{true};
    SerialQueue preparation{"preparation"};
    std::unique_ptr<StorageGuardControlServer> server;
};

// Keeps the thread that passes it waiting while held; let go at the latest
// when it is destroyed.
class HeldPassage {
public:
    ~HeldPassage() { release(); }
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
        waiting_ = 0;
    }
    void release() {
        std::lock_guard guard(lock_);
        held_ = false;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !held_; });
    }
    bool reached() {
        std::lock_guard guard(lock_);
        return waiting_ > 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

// The same server with the managed-operation hooks of a real mounted runtime
// (on the fake clock, the service's binary as its read probe), each call
// counted on its way in. The backend counts as
// connected, so open-storage protection is ready once the runtime's first
// inventory is in. An inspection waits in its hook, on the server's worker,
// while `inspections` is held.
// An administrator who answers each of the service's questions when the test
// says so: install approves() as the authority's.
class HeldApprovals {
public:
    std::function<void(const std::string&, const StorageGuardAuthorizationPeer&, std::function<void(bool)>)>
    approves() {
        return [this](const std::string& right, const StorageGuardAuthorizationPeer&, std::function<void(bool)> done) {
            std::lock_guard guard(lock_);
            questions_.push_back({right, std::move(done)});
        };
    }
    // Waits until `count` questions were asked; answers question `index`.
    bool answer(size_t count, size_t index, bool approved) {
        std::function<void(bool)> done;
        const bool asked = testing::eventually([&] {
            std::lock_guard guard(lock_);
            if (questions_.size() < count) return false;
            done = std::move(questions_[index].second);
            return bool(done);
        });
        if (asked) done(approved);
        return asked;
    }
    std::vector<std::string> rightsAsked() {
        std::lock_guard guard(lock_);
        std::vector<std::string> rights;
        for (const auto& question : questions_) rights.push_back(question.first);
        return rights;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, std::function<void(bool)>>> questions_;
};

class InProcessGuardWithOperations : public InProcessGuard {
protected:
    void SetUp() override {
        InProcessGuard::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server->updateProtectionBackendState(true, true, false);
        runtime->start(server->currentStatus().instance);
        ASSERT_TRUE(testing::eventually([this] { return server->currentStatus().openStorageProtectionReady(); }));
    }
    void beforeStart() override {
        ASSERT_EQ(::mkdir(folder.file("runtime").c_str(), 0700), 0);
        runtime = std::make_unique<StorageGuardMountedRuntime>(
            folder.file("runtime"), TESSARINE_GUARD_BINARY, std::vector<std::string>{}, [](const std::string&) {},
            [this](StorageGuardIndexState index) { server->updateIndexState(std::move(index)); }, clock);
        StorageGuardOperationHooks hooks = storageGuardOperationHooks(*runtime);
        // The simulated event source rules on the client's own calls here;
        // the shipped service makes the call itself (tested on its binary).
        hooks.performOperation = nullptr;
        hooks.inspectOperation = [this, inspect = hooks.inspectOperation](const auto& spec, const Uuid& instance,
                                                                          auto reply) {
            inspections.pass();
            inspect(spec, instance, std::move(reply));
        };
        hooks.prepareOperation = [this, prepare = hooks.prepareOperation](const auto&... arguments) {
            ++prepared;
            prepare(arguments...);
        };
        hooks.finishOperation = [this, finish = hooks.finishOperation](const auto&... arguments) {
            ++finished;
            finish(arguments...);
        };
        hooks.disconnectOperations = [this, disconnect = hooks.disconnectOperations](const Uuid& owner) {
            ++disconnected;
            disconnect(owner);
        };
        server->installOperationHooks(std::move(hooks));
    }
    // The hooks use the runtime until the server has ended every connection.
    void TearDown() override {
        inspections.release();
        if (server) server->stop();
        runtime.reset();
    }

    std::unique_ptr<StorageGuardMountedRuntime> runtime;
    HeldPassage inspections;
    std::atomic<int> prepared{0}, finished{0}, disconnected{0};
};

}  // namespace tessarine::guard_testing
