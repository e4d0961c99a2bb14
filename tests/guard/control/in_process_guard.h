#pragma once

// A control server run inside the test process, and the requests its tests send.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ipc/peer_process.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"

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
                                            [](const auto&) { return std::optional<pid_t>(); }, [](pid_t, int) {}}});
        StorageGuardControlConfiguration configuration;
        configuration.socketPath = folder.file("run/control.sock");
        configuration.stateDirectory = folder.file("state");
        configuration.clientExecutables = {std::filesystem::read_symlink("/proc/self/exe").string()};
        std::string reason;
        ASSERT_TRUE(server->start(configuration, reason)) << reason;
    }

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
    std::atomic<int> applied{-1};
    std::atomic<bool> prepares{true};
    SerialQueue preparation{"preparation"};
    std::unique_ptr<StorageGuardControlServer> server;
};

}  // namespace tessarine::guard_testing
