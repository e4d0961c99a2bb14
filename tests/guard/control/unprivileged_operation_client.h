#pragma once

// The service with the real runtime behind its operation hooks and the real
// event rules, switched on, over the runtime's memory; the test body then
// runs as uid 65534 (its saved uid stays 0 for the clean-up), its file calls
// passing the rules through the simulated source.
//
// The server believes the test's authority: the live rules less their audit
// session and root approver.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/protection/storage_guard_operation_transaction.h"
#include "tests/guard/control/believed_authority.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/guard/control/other_user.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"

namespace tessarine::guard_testing {

class UnprivilegedOperationClient : public InProcessGuardWithOperations {
protected:
    UnprivilegedOperationClient() { authority = {approvedForAnyUser, namesTheConnectedProcess, nullptr}; }

    void SetUp() override {
        InProcessGuardWithOperations::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        events = std::make_unique<testing::RecordingEventService>(storageGuardEventServerHooks(*server), clock,
                                                                  runtime->memory());
        events->memory->setEnabled(true);
        whileRoot();
        if (HasFatalFailure()) return;
        user.emplace(kUnprivilegedUid);
        ASSERT_TRUE(user->running());
        gate = std::make_unique<testing::SyscallGate>(events->source, clock, true);
        const auto table = gate->calls();
        endpoint.socketPath = folder.file("run/control.sock");
        endpoint.serviceExecutable = ownExecutable();
        endpoint.clock = clock;
        endpoint.acquireRight = [](bool interactive, const std::string& right) {
            if (!interactive) throw StorageGuardClientFailure::authorizationDenied;
            return std::make_unique<StorageGuardAuthorizationLease>(
                StorageGuardAuthorizationForm::make(right, ::getpid(), processStartTicks(::getpid()).value_or(0),
                                                    uint64_t(MonotonicClock::system()->now().count()), 1));
        };
        endpoint.fileCalls = {
            [this, unlink = table.unlinkat](int dirfd, const char* path, int flags) {
                return counted(unlink(dirfd, path, flags));
            },
            [this, rename = table.renameat2](int from, const char* name, int to, const char* newName, unsigned flags) {
                return counted(rename(from, name, to, newName, flags));
            },
            table.openat};
    }
    void TearDown() override {
        gate.reset();
        user.reset();
        EXPECT_EQ(::geteuid(), 0u);
        backAsRoot();
        InProcessGuardWithOperations::TearDown();
        events.reset();
    }
    // What a variant makes as root before the drop, and undoes as root again.
    virtual void whileRoot() {}
    virtual void backAsRoot() {}

    // An open storage: its mount's lease (which flags the file), taken as root.
    std::optional<StorageGuardMountLease> leaseOpenStorage(const std::string& path) {
        std::ofstream(path) << "storage";
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        const auto reserved = mountRequest(StorageGuardMountRequest::Action::reserve, randomUuid(), path);
        EXPECT_TRUE(reserved.accepted && reserved.lease);
        return reserved.lease;
    }
    void releaseOpenStorage(const StorageGuardMountLease& lease) {
        EXPECT_TRUE(mountRequest(StorageGuardMountRequest::Action::release, lease.lease, {}, lease.node).accepted);
    }
    StorageGuardMountReply mountRequest(StorageGuardMountRequest::Action action, const Uuid& lease,
                                        std::optional<std::string> path,
                                        std::optional<StorageGuardNodeID> expected = {}) {
        StorageGuardMountRequest request;
        request.instance = server->currentStatus().instance;
        request.lease = lease;
        request.action = action;
        request.path = std::move(path);
        request.expected = expected;
        if (action == StorageGuardMountRequest::Action::reserve) request.readOnlySource = true;
        std::promise<StorageGuardMountReply> answered;
        auto reply = answered.get_future();
        runtime->updateMount(
            request, 0, ::getpid(), request.instance, [] { return true; },
            [&answered](StorageGuardMountReply result) { answered.set_value(std::move(result)); });
        return reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? reply.get()
                                                                                     : StorageGuardMountReply{};
    }
    int counted(int result) {
        if (result == 0) ++allowedCalls;
        return result;
    }

    std::unique_ptr<testing::RecordingEventService> events;
    std::unique_ptr<testing::SyscallGate> gate;
    StorageGuardClientEndpoint endpoint;
    // The file calls the rules let through.
    std::atomic<int> allowedCalls{0};
    std::optional<ProcessRunningAs> user;
};

}  // namespace tessarine::guard_testing
