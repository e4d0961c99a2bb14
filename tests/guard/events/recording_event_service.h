#pragma once

// The event rules over a simulated source, with the control server's hooks
// and the audit log recorded.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guard/events/guard_prototype_service.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/simulated_event_source.h"

namespace tessarine::testing {

struct OfferedNotice {
    uint32_t uid = 0;
    StorageGuardDenialNotice::Reason reason = StorageGuardDenialNotice::Reason::openStorage;
    bool trashMove = false;
    std::optional<StorageGuardDeniedSource> source;
    bool onCallbackThread = false;
};

struct RecordedReceipt {
    std::vector<uint8_t> peer;
    std::string path;
    StorageGuardNodeID node;
};

class RecordingEventService {
public:
    explicit RecordingEventService(bool controlReady = true) : RecordingEventService(controlReady, {}, nullptr) {}
    // A ready service whose refusals and creations go to a real server's
    // `hooks` in place of the recorded ones; messages and the server share
    // `sharedClock`. With `sharedMemory`, the rules read a real runtime's
    // storages and permits.
    RecordingEventService(StorageGuardEventServerHooks hooks, std::shared_ptr<FakeMonotonicClock> sharedClock,
                          std::shared_ptr<StorageGuardMountedMemory> sharedMemory = nullptr)
        : RecordingEventService(true, std::move(hooks), std::move(sharedClock), std::move(sharedMemory)) {}
    ~RecordingEventService() { diagnostics.drain(); }

    void publish(StorageGuardMountedSnapshot snapshot) {
        memory->publish(std::make_shared<StorageGuardMountedSnapshot>(std::move(snapshot)));
    }
    std::vector<std::string> authLines() {
        diagnostics.drain();
        std::lock_guard hold(lock_);
        return authLines_;
    }
    std::vector<std::string> flagLines() {
        diagnostics.drain();
        std::lock_guard hold(lock_);
        return flagLines_;
    }
    std::vector<OfferedNotice> offered() {
        std::lock_guard hold(lock_);
        return offered_;
    }
    std::vector<OfferedNotice> queued() {
        std::lock_guard hold(lock_);
        return queued_;
    }
    std::vector<RecordedReceipt> receipts() {
        std::lock_guard hold(lock_);
        return receipts_;
    }
    int mountChanges() {
        std::lock_guard hold(lock_);
        return mountChanges_;
    }

    // The gate's answer to the next offers.
    bool admit = true;
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    SerialQueue diagnostics{"com.ombrix.tessarinemount.guard.diagnostics"};
    SimulatedGuardEventSource source;
    std::unique_ptr<GuardPrototypeService> service;

private:
    RecordingEventService(bool controlReady, StorageGuardEventServerHooks hooks,
                          std::shared_ptr<FakeMonotonicClock> sharedClock,
                          std::shared_ptr<StorageGuardMountedMemory> sharedMemory = nullptr) {
        if (sharedMemory) memory = std::move(sharedMemory);
        GuardPrototypeService::Services services;
        services.memory = memory;
        services.mountsChanged = [this] {
            std::lock_guard hold(lock_);
            ++mountChanges_;
        };
        services.server.admitDenial = [this](uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t,
                                             bool trashMove, const std::optional<StorageGuardDeniedSource>& source) {
            std::lock_guard hold(lock_);
            offered_.push_back({uid, reason, trashMove, source, this->source.isCallbackThread()});
            return admit;
        };
        services.server.queueDenialNotice = [this](uint32_t uid, StorageGuardDenialNotice::Reason reason,
                                                   bool trashMove, std::optional<StorageGuardDeniedSource> source) {
            std::lock_guard hold(lock_);
            queued_.push_back({uid, reason, trashMove, std::move(source), this->source.isCallbackThread()});
        };
        services.server.recordCreationReceipt = [this](std::span<const uint8_t> peer, std::string path,
                                                       StorageGuardNodeID node) {
            std::lock_guard hold(lock_);
            receipts_.push_back({{peer.begin(), peer.end()}, std::move(path), node});
        };
        services.flags =
            std::make_shared<StorageGuardFlagDiagnostics>(diagnostics, memory, [this](const std::string& line) {
                std::lock_guard hold(lock_);
                flagLines_.push_back(line);
            });
        services.diagnostics = &diagnostics;
        services.log = [this](const std::string& line) {
            std::lock_guard hold(lock_);
            authLines_.push_back(line);
        };
        if (hooks.admitDenial) services.server = std::move(hooks);
        if (sharedClock) clock = std::move(sharedClock);
        services.clock = clock;
        service = std::make_unique<GuardPrototypeService>(source, std::move(services));
        if (controlReady) service->markControlReady();
        std::string reason;
        service->start(reason);
    }

    std::mutex lock_;
    std::vector<OfferedNotice> offered_;
    std::vector<OfferedNotice> queued_;
    std::vector<RecordedReceipt> receipts_;
    std::vector<std::string> authLines_;
    std::vector<std::string> flagLines_;
    int mountChanges_ = 0;
};

}  // namespace tessarine::testing
