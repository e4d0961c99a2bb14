#include "app/protection/storage_guard_deliveries.h"

#include <algorithm>

#include "app/protection/storage_guard_async.h"
#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

// The exchange's reply as the record it must be (the transport has already
// held it to the status's instance and to 8192 bytes).
template <class Record>
QCoro::Task<Record> exchangeRecord(StorageGuardClientEndpoint endpoint, const char* selector,
                                   std::vector<uint8_t> data) {
    // Each task is made before it is awaited: g++ 12 destroys the
    // temporaries of a co_await expression twice.
    auto exchanging = exchangeAsync(std::move(endpoint), {0, selector, std::move(data), std::nullopt, false});
    const auto reply = co_await std::move(exchanging);
    auto record = decodeGuardRecord<Record>(reply);
    if (!record) throw StorageGuardClientFailure::invalidReply;
    co_return std::move(*record);
}

bool repeatsAnIdentifier(const std::vector<Uuid>& ids) {
    for (auto id = ids.begin(); id != ids.end(); ++id)
        if (std::find(std::next(id), ids.end(), *id) != ids.end()) return true;
    return false;
}

}  // namespace

QCoro::Task<StorageGuardNoticeBatch> StorageGuardDenialNoticeDelivery::run(StorageGuardClientEndpoint endpoint) {
    auto fetching = exchangeRecord<StorageGuardNoticeBatch>(std::move(endpoint), "fetchDenialNoticesWithReply:", {});
    co_return co_await std::move(fetching);
}

QCoro::Task<> StorageGuardNoticeAcknowledgementDelivery::run(StorageGuardClientEndpoint endpoint, Uuid instance,
                                                             std::vector<Uuid> ids) {
    if (ids.empty()) co_return;
    if (ids.size() > kMaximumIdentifiers || repeatsAnIdentifier(ids)) throw StorageGuardClientFailure::invalidReply;
    const StorageGuardNoticeAcknowledgement acknowledgement{instance, std::move(ids)};
    auto acknowledging = exchangeRecord<StorageGuardNoticeAcknowledgementReply>(
        std::move(endpoint), "acknowledgeDenialNotices:withReply:", encodeGuardRecord(acknowledgement));
    const auto reply = co_await std::move(acknowledging);
    if (!(reply.instance == instance) || !reply.accepted) throw StorageGuardClientFailure::invalidReply;
}

QCoro::Task<> StorageGuardFileOperationInspection::run(StorageGuardClientEndpoint endpoint,
                                                       StorageGuardOperationSpec spec) {
    const StorageGuardStatus status = co_await statusAsync(endpoint);
    if (!status.managedFileOperationsSupported || !status.openStorageProtectionReady())
        throw StorageGuardOperationFailure::unavailable;
    auto inspecting = exchangeRecord<StorageGuardOperationInspection>(
        std::move(endpoint), "inspectFileOperation:withReply:", encodeGuardRecord(spec));
    const auto inspection = co_await std::move(inspecting);
    // The exchange held its reply to the instance of its own status; this one
    // must be the instance the precondition was read from as well.
    if (!(inspection.instance == status.instance)) throw StorageGuardClientFailure::invalidReply;
    if (inspection.openStorage) throw StorageGuardOperationFailure::unmountRequired;
    if (!inspection.allowed) throw StorageGuardOperationFailure::changed;
}

}  // namespace tessarine
