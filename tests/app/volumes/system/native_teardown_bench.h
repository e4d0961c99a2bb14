#pragma once

// A native session's raw service volume on the simulated disk world, for the
// teardown tests: the mount proofs go through the live look-up over a
// simulated mount table, pauses run on the manual clock, and the unmounts
// act on the table. Every step the teardown takes is one event.

#include <unistd.h>

#include <mutex>

#include "app/runtime/clock.h"
#include "app/volumes/native/native_image_detach.h"
#include "app/volumes/native/native_service_unmount.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/system/live_native_teardown.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/manual_clock.h"
#include "tests/support/simulated_disk_host.h"
#include "tests/support/simulated_transport.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {

inline const std::string kTeardownRoot = "/media/u";
inline const StorageURL kTeardownContainer = StorageURL::fileURL("/home/u/Vault.tvc");
inline constexpr uint64_t kServiceMountID = 4242;

// A session's raw service volume on the simulated world, the unmounts that
// take it away, and every step the teardown takes, in one list of events.
struct TeardownBench {
    SimulatedDiskWorld world;
    ManualClock clock;
    NativeRegistration registration = nativeRegistrationFor(randomUuid());
    NativeTeardownSession session;
    // "umount [-f] POINT" for `unmountVolume`, "diskutil unmount [force]
    // POINT" for `unmountVolumeAndFolder`, "flush <path>", in call order.
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::vector<std::string> stages;
    // Answers of the next unmounts; none unmounts, a failure leaves the mount.
    std::vector<std::optional<UnmountFailure>> unmountAnswers;
    // The mount goes (as an outside unmount would) while a failing unmount runs.
    bool vanishWhileFailing = false;

    TeardownBench() { session.containerURL = kTeardownContainer; }

    std::string servicePoint() const { return kTeardownRoot + "/Tessarine RAW " + registration.requestID.text(); }
    StorageURL serviceURL() const { return StorageURL::fileURL(servicePoint()); }
    NativeTVCServiceIdentity identity() const { return {kServiceMountID, serviceSource()}; }
    std::string serviceSource() const {
        return session.blockTransport && *session.transportImage ? (*session.transportImage)->device
                                                                 : kTeardownContainer.path();
    }

    // The service volume as tessarinefs mounts it: nobrowse, and read-only
    // when the registration is.
    KernelMountTable::Entry serviceEntry() const {
        KernelMountTable::Entry entry;
        entry.point = servicePoint();
        entry.source = serviceSource();
        entry.filesystem = "tessarine";
        entry.owner = uint32_t(::getuid());
        entry.mountFlags = KernelMountTable::kDoNotBrowse | (registration.readOnly ? KernelMountTable::kReadOnly : 0);
        entry.fileSystemID = kServiceMountID;
        return entry;
    }
    void mount(KernelMountTable::Entry entry) {
        std::lock_guard<std::mutex> guard(lock_);
        table_.push_back(std::move(entry));
    }
    bool mounted() const {
        std::lock_guard<std::mutex> guard(lock_);
        return !table_.empty();
    }
    // The block route over a transport image attached in the world.
    void useTransport() {
        session.blockTransport = true;
        const std::string device = world.attach(kTeardownContainer.path(), 1 << 20, true);
        const SectorProbeBlockIdentity block = world.blockIdentity(device.substr(5));
        *session.transportImage =
            NativeTVCTransportImage{device, kTeardownContainer, block.registryEntryID, block.bootSessionUUID};
    }
    // The decrypted image attached from the service volume's "disk.raw".
    NativeTVCImage attachImage() {
        const std::string raw = servicePoint() + "/disk.raw";
        const std::string device = world.attach(raw, 1 << 19, true);
        const SectorProbeBlockIdentity block = world.blockIdentity(device.substr(5));
        return {device, StorageURL::fileURL(raw), block.registryEntryID, block.bootSessionUUID, std::nullopt};
    }

    // The teardown's operations over the bench: the world's detaches, the
    // bench's unmounts, table, clock and lists.
    class Operations final : public NativeTeardownOperations {
    public:
        explicit Operations(TeardownBench& bench) : bench_(bench), transport_(bench.world, &bench.log) {}

        Task<std::optional<UnmountFailure>> unmountVolume(std::string point, bool force) override {
            co_return bench_.unmount(force ? "umount -f " : "umount ", point);
        }
        Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string point, bool force) override {
            co_return bench_.unmount(force ? "diskutil unmount force " : "diskutil unmount ", point);
        }
        Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                         std::optional<std::chrono::nanoseconds>) override {
            co_return bench_.world.detachImage(device, force);
        }
        Task<void> sleep(std::chrono::nanoseconds duration) override { return bench_.clock.sleep(duration); }
        void log(std::string line) override { bench_.log.push_back(std::move(line)); }
        Task<void> checkpoint(std::string stage, Uuid requestID) override {
            EXPECT_EQ(requestID, bench_.registration.requestID);
            bench_.stages.push_back(stage);
            co_return;
        }
        std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override {
            std::vector<KernelMountTable::Entry> snapshot;
            {
                std::lock_guard<std::mutex> guard(bench_.lock_);
                snapshot = bench_.table_;
            }
            return findRawServiceMountIn(query, snapshot, kTeardownRoot);
        }
        SectorProbeBlockIdentity blockIdentity(std::string name) override { return bench_.world.blockIdentity(name); }
        void flushImage(StorageURL raw) override {
            std::lock_guard<std::mutex> guard(bench_.lock_);
            bench_.events.push_back("flush " + raw.path());
        }
        void checkImageIdentity(NativeTVCImage image) override {
            // The live check with the world's devices standing for the kernel's.
            if (image.registryEntryID.has_value() != image.bootSessionUUID.has_value())
                throw PlatformError::posix(ESTALE);
            if (!image.registryEntryID) return;
            const SectorProbeBlockIdentity now = bench_.world.blockIdentity(image.device.substr(5));
            if (now.registryEntryID != *image.registryEntryID || now.bootSessionUUID != *image.bootSessionUUID)
                throw PlatformError::posix(ESTALE);
        }
        Task<std::optional<NativeTVCTransportImage>> recordedTransport(StorageURL url,
                                                                       SectorProbeRegistration r) override {
            return recordedTransportImage(transport_, std::move(url), std::move(r));
        }

    private:
        TeardownBench& bench_;
        SimulatedTransport transport_;
    };

    NativeTeardownOperations& operations() { return operations_; }

    int unmount(std::optional<NativeTVCServiceIdentity> recorded, bool forced = false) {
        return testing::errorCodeOf(outcomeOf(
            unmountServiceVolume(operations(), session, serviceURL(), registration, std::move(recorded), forced)));
    }
    int detach(std::optional<NativeTVCImage> image, bool forced, std::optional<NativeTVCServiceIdentity> recorded) {
        return testing::errorCodeOf(outcomeOf(detachImageDevice(
            host_, operations(), session, serviceURL(), std::move(image), registration, std::move(recorded), forced)));
    }
    std::vector<std::chrono::nanoseconds> pauses() const { return clock.sleeps(); }
    // Whatever ran besides listings: unmount tools, flushes and image detaches.
    std::vector<std::string> actions() const {
        std::vector<std::string> all;
        {
            std::lock_guard<std::mutex> guard(lock_);
            all = events;
        }
        for (const std::string& call : world.calls())
            if (call.starts_with("detach image")) all.push_back(call);
        return all;
    }

private:
    std::optional<UnmountFailure> unmount(const std::string& call, const std::string& point) {
        std::lock_guard<std::mutex> guard(lock_);
        events.push_back(call + point);
        std::optional<UnmountFailure> answer;
        if (!unmountAnswers.empty()) {
            answer = unmountAnswers.front();
            unmountAnswers.erase(unmountAnswers.begin());
        }
        if (!answer || vanishWhileFailing) std::erase_if(table_, [&](const auto& e) { return e.point == point; });
        return answer;
    }

    mutable std::mutex lock_;
    std::vector<KernelMountTable::Entry> table_;
    Operations operations_{*this};
    SimulatedDiskHost host_{world};
};

}  // namespace tessarine::testing
