/*
 * Rebuilds a session in memory from its stored record and runs an unforced close on it, keeping
 * the session in the coroutine's frame until the close has ended.
 */
#include "app/volumes/native/route/native_lifecycle_owner_close.h"

#include <memory>
#include <utility>

#include "app/volumes/native/route/bound_native_session_hooks.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<void> closeNativeSessionFromRecord(VolumeManager& manager,
                                               std::shared_ptr<NativeSessionOperations> operations,
                                               NativeSessionSnapshot record, StorageURL recordURL) {
    auto binding = std::make_shared<NativeSessionBinding>();
    binding->url = record.sourceURL;
    binding->recordURL = std::move(recordURL);
    binding->initialSnapshot = record;
    // A record without a registration counts as read-only.
    binding->readOnly = record.registration ? record.registration->readOnly : true;
    // A recorded transport is enough by itself: with a host that uses no block devices, the image
    // named in the record still gets its transport hooks.
    binding->blockTransport = manager.system().host->usesBlockDevice || record.transport.has_value();
    auto cells = std::make_shared<NativeSessionCells>();
    if (record.transport) cells->transportImage = record.transport->image;
    // The record passed in stands as the last one written until the close persists another.
    cells->lastWritten = record;
    NativeSessionContext context{&manager, std::move(binding), std::move(cells)};
    VolumeManager::NativeSession session(
        record, std::make_unique<BoundNativeSessionHooks>(std::move(operations), std::move(context)));
    QCoro::Task<void> closing = session.close(false);
    co_await std::move(closing);
}

}  // namespace tessarine
