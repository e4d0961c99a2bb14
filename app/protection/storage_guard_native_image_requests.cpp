/*
 * Attaches and detaches a native image by two exchanges each: a status fetch, whose instance goes
 * into the request, then the request itself. Both replies pass the same size and decoding gate and
 * must name that instance again. They differ in how a refusal ends: attach hands it to the caller
 * inside the reply, detach turns it into success or EBUSY.
 */
#include "app/protection/storage_guard_native_image_requests.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors/platform_error.h"
#include "guard/protocol/guard_json.h"
#include "platform/log/unified_log.h"

// Tasks are made in a statement of their own and then awaited: g++ 12
// destroys the temporaries of a co_await expression twice.

namespace tessarine {
namespace {

constexpr size_t kLargestNativeReply = 8192;

void logNative(LogLevel level, const std::string& message) {
    unifiedLog(kGuardMountPreparationSubsystem, kGuardMountPreparationCategory, level, message);
}

// An empty optional stands for empty, oversized and undecodable data alike; the callers turn each
// of them into invalidReply.
template <class Record>
std::optional<Record> decodeNativeReply(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kLargestNativeReply) return std::nullopt;
    return decodeGuardRecord<Record>(data);
}

}  // namespace

QCoro::Task<StorageGuardNativeAttachReply> attachNativeImageThroughGuard(
    std::shared_ptr<StorageGuardMountTransport> transport, std::shared_ptr<const PassedDescriptor> image,
    std::string name) {
    // Checked before the status fetch, so a missing or closed image causes no traffic. As this is
    // a coroutine, the exception surfaces when the task is awaited.
    if (!image || image->fd() < 0) throw StorageGuardClientFailure::unavailable;
    auto fetching = transport->status();
    const StorageGuardStatus status = co_await std::move(fetching);
    ControlRequest request{0, kAttachNativeImageSelector,
                           encodeGuardRecord(StorageGuardNativeAttachRequest{status.instance, std::move(name)}),
                           std::nullopt, false};
    // The descriptor travels beside the encoded record, not in it; the request shares ownership,
    // so it stays open while the request exists.
    request.descriptor = std::move(image);
    auto exchanging = transport->exchange(std::move(request));
    const std::vector<uint8_t> data = co_await std::move(exchanging);
    std::optional<StorageGuardNativeAttachReply> reply = decodeNativeReply<StorageGuardNativeAttachReply>(data);
    // A reply must be complete or carry a refusal. One with id, mountPoint and device but neither
    // fileSystem nor refusal is invalidReply. One with a refusal passes whatever else it holds, so
    // callers must look at `refusal` before using the other fields.
    const bool whole = reply && reply->id && reply->mountPoint && reply->device && reply->fileSystem;
    if (!reply || !(reply->instance == status.instance) || (!whole && !reply->refusal)) {
        logNative(LogLevel::error, "Native image attach reply refused or mismatched");
        throw StorageGuardClientFailure::invalidReply;
    }
    if (reply->refusal) logNative(LogLevel::notice, "Native image attach refused; reason=" + *reply->refusal);
    co_return *reply;
}

QCoro::Task<void> detachNativeImageThroughGuard(std::shared_ptr<StorageGuardMountTransport> transport,
                                                Uuid attachment) {
    auto fetching = transport->status();
    const StorageGuardStatus status = co_await std::move(fetching);
    auto exchanging = transport->exchange(
        {0, kDetachNativeImageSelector, encodeGuardRecord(StorageGuardNativeDetachRequest{status.instance, attachment}),
         std::nullopt, false});
    const std::vector<uint8_t> data = co_await std::move(exchanging);
    const std::optional<StorageGuardNativeDetachReply> reply = decodeNativeReply<StorageGuardNativeDetachReply>(data);
    if (!reply || !(reply->instance == status.instance)) {
        logNative(LogLevel::error, "Native image detach reply refused or mismatched");
        throw StorageGuardClientFailure::invalidReply;
    }
    // "notFound" counts as done, which makes a repeated detach of the same attachment succeed. An
    // absent refusal is not equal to it, so a reply with neither field set goes on to the log as
    // "unknown" and ends in EBUSY.
    if (reply->detached || reply->refusal == std::optional<std::string>("notFound")) co_return;
    logNative(LogLevel::notice, "Native image detach refused; reason=" + reply->refusal.value_or("unknown"));
    throw PlatformError::posix(EBUSY);
}

}  // namespace tessarine
