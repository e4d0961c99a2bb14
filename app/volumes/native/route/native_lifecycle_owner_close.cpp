#include "app/volumes/native/route/native_lifecycle_owner_close.h"

#include <memory>
#include <utility>

#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<void> closeNativeSessionFromRecord(VolumeManager& manager, NativeSessionOperations operations,
                                               NativeSessionSnapshot record, StorageURL recordURL) {
    auto binding = std::make_shared<NativeSessionBinding>();
    binding->url = record.sourceURL;
    binding->recordURL = std::move(recordURL);
    binding->initialSnapshot = record;
    binding->readOnly = record.registration ? record.registration->readOnly : true;
    binding->blockTransport = manager.system().host->usesBlockDevice || record.transport.has_value();
    auto cells = std::make_shared<NativeSessionCells>();
    if (record.transport) cells->transportImage = record.transport->image;
    cells->lastWritten = record;
    NativeSessionContext context{&manager, std::move(binding), std::move(cells)};
    VolumeManager::NativeSession session(record, bindNativeSessionHooks(operations, std::move(context)));
    QCoro::Task<void> closing = session.close(false);
    co_await std::move(closing);
}

NativeLifecycleOwnerSteps nativeLifecycleOwnerSteps(VolumeManager& manager, NativeSessionOperations operations,
                                                    NativeLifecycleInventoryOperations inventory) {
    NativeLifecycleOwnerSteps steps;
    steps.fillDefaults();
    steps.sleep = [&manager](std::chrono::nanoseconds duration) { return manager.system().sleep(duration); };
    if (!inventory.listImages) inventory.listImages = listingOf(manager.system().host);
    if (!inventory.listDisks) inventory.listDisks = diskListingOf(manager.system().host);
    if (!inventory.diskInfo) inventory.diskInfo = diskInfoOf(manager.system().host);
    if (!inventory.volumePresent) inventory.volumePresent = presenceOf(manager.system().native);
    inventory.fillDefaults();
    steps.inventory = [inventory = std::move(inventory)](NativeSessionSnapshot record) {
        return retireNativeLifecycle(inventory, std::move(record));
    };
    steps.close = [&manager, operations = std::move(operations)](NativeSessionSnapshot record, StorageURL url) {
        return closeNativeSessionFromRecord(manager, operations, std::move(record), std::move(url));
    };
    return steps;
}

}  // namespace tessarine
