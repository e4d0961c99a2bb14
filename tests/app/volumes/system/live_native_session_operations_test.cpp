#include <gtest/gtest.h>

#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

struct Bound {
    explicit Bound(bool blockTransport) {
        VolumeManager::System system;
        system.protection.guardRelease = [this](StorageGuardMountLease) -> QCoro::Task<void> {
            ++releases;
            co_return;
        };
        manager = std::make_unique<VolumeManager>(std::move(system), nullptr);
        auto binding = std::make_shared<NativeSessionBinding>();
        binding->url = StorageURL::fileURL("/srv/a.tvc");
        binding->blockTransport = blockTransport;
        binding->lease = StorageGuardMountLease{};
        hooks = bindNativeSessionHooks(liveNativeSessionOperations(),
                                       {manager.get(), binding, std::make_shared<NativeSessionCells>()});
    }
    int releases = 0;
    std::unique_ptr<VolumeManager> manager;
    NativeTVCSession<SectorProbeRegistration>::Hooks hooks;
};

TEST(LiveNativeSessionOperations, EveryHookIsBoundAndTheTransportPairOnlyForBlockTransport) {
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block ? "block transport" : "path route");
        Bound bound(block);
        const auto& h = bound.hooks;
        EXPECT_TRUE(h.registerSource && h.mountService && h.attachImage && h.mountNativeVolumes);
        EXPECT_TRUE(h.detachImage && h.unmountService && h.retireRegistration && h.releaseSource);
        EXPECT_TRUE(h.persist && h.changed && h.recoverRegistration && h.finalizeRegistration);
        EXPECT_TRUE(h.forcedDetachImage && h.forcedUnmountService) << "a forced close must find its entries";
        EXPECT_EQ(h.transport.has_value(), block);
    }
}

TEST(LiveNativeSessionOperations, AMountsSessionLeavesItsLeaseToTheVolumesClose) {
    Bound bound(false);
    QCoro::waitFor(bound.hooks.releaseSource());
    EXPECT_EQ(bound.releases, 0);
}

TEST(LiveNativeSessionOperations, TheStageLineNamesThePhase) {
    Bound bound(false);
    const Uuid request = *Uuid::parse("6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8");
    const std::pair<NativeTVCSessionPhase, const char*> phases[] = {
        {NativeTVCSessionPhase::registering, "registering"},
        {NativeTVCSessionPhase::closingTransportImage, "closingTransportImage"},
        {NativeTVCSessionPhase::cleanupPending, "cleanupPending"},
    };
    for (const auto& [phase, name] : phases) {
        NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/srv/a.tvc"));
        snapshot.phase = phase;
        bound.hooks.changed(snapshot);
        EXPECT_TRUE(bound.manager->log().toStdString().ends_with(
            std::string("] native TVC request=6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8 stage=") + name));
    }
}

}  // namespace
}  // namespace tessarine
