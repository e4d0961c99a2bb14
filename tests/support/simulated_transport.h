/*
 * Stands in for the live transport operations in tests. Image attach and detach go to the mount
 * host when one was given and to the world otherwise, while block identities, the boot session and
 * the hand-over state come from the world in both cases. Transport records are written straight
 * into the world's public maps, receipts by request and bindings by block key, so a test can seed
 * or inspect them there.
 */
#pragma once

// The transport operations over a simulated disk world: its attach and
// detach (or a host's, when one is given), its block identities and boot, the
// hand-over's state and the transport records it keeps as the keychain
// would; the activity log goes to a list of lines.

#include <QCoro/QCoroTask>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/mount_host.h"
#include "app/volumes/native/native_transport_image.h"
#include "base/errors/platform_error.h"
#include "tests/support/simulated_disk_world.h"

namespace tessarine::testing {

class SimulatedTransport final : public NativeTransportOperations {
public:
    // The world and the log are borrowed and must outlive this object, and `log` must not be null
    // once a line is logged; the host is shared.
    SimulatedTransport(SimulatedDiskWorld& world, std::vector<std::string>* log,
                       std::shared_ptr<MountHost> host = nullptr)
        : world_(world), log_(log), host_(std::move(host)) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
        if (host_) {
            Task<DiskImageAttachment> attaching = host_->attachImage(std::move(request));
            co_return co_await std::move(attaching);
        }
        co_return world_.attachImage(request);
    }
    // Only a host receives the timeout; the world answers at once and has no use for it.
    Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                     std::optional<std::chrono::nanoseconds> timeout) override {
        if (host_) {
            Task<DiskToolAnswer> detaching = host_->detachImage(std::move(device), force, timeout);
            co_return co_await std::move(detaching);
        }
        co_return world_.detachImage(device, force);
    }
    void log(std::string line) override { log_->push_back(std::move(line)); }

    void verifySource(StorageURL, SectorProbeRegistration) override {}
    // Takes the bare node name, "loop0" rather than "/dev/loop0", since the world looks it up
    // unstripped; a device that is gone throws ENOENT.
    SectorProbeBlockIdentity blockIdentity(std::string bsdName) override { return world_.blockIdentity(bsdName); }
    Uuid currentBootSession() override { return world_.boot(); }
    bool retireExitedClaimant(SectorProbeRegistration) override { return world_.handOverClosed; }
    void storeTransportReceipt(SectorProbeBlockBinding b) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The exchange clears the flag, so one write fails and a retry succeeds; throwing before
        // the assignment leaves an earlier receipt as it was.
        if (std::exchange(world_.failReceiptWrite, false)) throw PlatformError::posix(EIO);
        world_.receipts[b.registration.requestID.text()] = b;
    }
    void storeBlockBinding(SectorProbeBlockBinding b) override {
        std::lock_guard<std::mutex> guard(lock_);
        world_.bindings[b.identity.blockKey()] = b;
    }
    std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration r) override {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = world_.receipts.find(r.requestID.text());
        if (found == world_.receipts.end()) return std::nullopt;
        return found->second;
    }
    void removeBlockBinding(SectorProbeBlockBinding b) override {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = world_.bindings.find(b.identity.blockKey());
        // A different binding under the same key is kept and reported as ESTALE; a missing one
        // counts as removed already.
        if (found != world_.bindings.end() && !(found->second == b)) throw PlatformError::posix(ESTALE);
        world_.bindings.erase(b.identity.blockKey());
    }
    void removeTransportReceipt(SectorProbeBlockBinding b) override {
        std::lock_guard<std::mutex> guard(lock_);
        world_.receipts.erase(b.registration.requestID.text());
    }
    void retirePreviousBootBinding(SectorProbeBlockBinding b, Uuid current) override {
        std::lock_guard<std::mutex> guard(lock_);
        // Records of the running boot are refused. After the world's `reboot()`, a binding from
        // the earlier boot differs from `current`, and both its records go.
        if (b.identity.bootSessionUUID == current) throw PlatformError::posix(ESTALE);
        world_.bindings.erase(b.identity.blockKey());
        world_.receipts.erase(b.registration.requestID.text());
    }

private:
    SimulatedDiskWorld& world_;
    std::vector<std::string>* log_;
    std::shared_ptr<MountHost> host_;
    // Serialises this object's access to the world's record maps, which the world's own lock does
    // not cover.
    std::mutex lock_;
};

}  // namespace tessarine::testing
