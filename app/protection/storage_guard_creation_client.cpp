/*
 * Carries one file creation through the protection service on a single connection. begin opens it
 * and records the service's instance, which every later reply must repeat; claim then records the
 * claim that removeCreated or release uses up. Requests go through syncCall, which blocks and
 * turns failures into exceptions. Once done_ is set the client stays finished, and a new creation
 * needs a new client.
 */
#include "app/protection/storage_guard_creation_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors/platform_error.h"
#include "platform/dispatch/clock_deadline.h"
#include "platform/files/path_names.h"
#include "platform/ipc/process_token.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

// Every call blocks on the service: on the main thread that is a programming error.
void requireOffMainThread() {
    if (MainThread::isCurrent()) std::abort();
}

template <class Record>
Record creationReplyAs(const std::vector<uint8_t>& data) {
    // An empty, oversized or undecodable reply surfaces as one exception, so callers go on to
    // check only the record's contents.
    auto record = decodeStorageGuardReply<Record>(data);
    if (!record) throw StorageGuardClientFailure::invalidReply;
    return std::move(*record);
}

}  // namespace

int unlinkExactEntry(int descriptor, int directory, const std::string& name, const StorageGuardFileCalls& calls) {
    struct stat open {
    }, named{};
    // A failed look-up also answers EIO, so a name that has already vanished is not reported as
    // ENOENT.
    if (!isSingleComponentName(name) || ::fstat(descriptor, &open) != 0 ||
        ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || open.st_dev != named.st_dev ||
        open.st_ino != named.st_ino)
        return EIO;
    if (calls.unlinkat(directory, name.c_str(), 0) == 0) return 0;
    return PlatformError::knownPosixCode(errno);
}

StorageGuardCreationClient::StorageGuardCreationClient(StorageGuardClientEndpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

StorageGuardCreationClient::~StorageGuardCreationClient() = default;

void StorageGuardCreationClient::invalidateConnection() {
    // instance_ and claimID_ are left as they are: release still compares its reply with the
    // instance after closing the connection.
    done_ = true;
    connection_.reset();
}

std::vector<uint8_t> StorageGuardCreationClient::syncCall(bool invalidateOnTimeout, std::chrono::nanoseconds timeout,
                                                          ControlRequest request) {
    requireOffMainThread();
    if (done_ || !connection_) throw StorageGuardClientFailure::unavailable;
    ClockDeadline deadline(endpoint_.clock, timeout);
    auto result = connection_->roundTrip(std::move(request), deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) {
        // Other failures leave the connection in place, so a release can still be attempted on it.
        if (*failure == StorageGuardClientFailure::timedOut && invalidateOnTimeout) invalidateConnection();
        throw *failure;
    }
    return std::move(std::get<std::vector<uint8_t>>(result));
}

std::vector<uint8_t> StorageGuardCreationClient::syncEnd(const char* selector, const Uuid& id, bool invalidateOnTimeout,
                                                         std::chrono::nanoseconds timeout, bool flag) {
    // Dereferences instance_ without a test, so the caller must have checked it.
    return syncCall(invalidateOnTimeout, timeout,
                    {0, selector, encodeGuardRecord(StorageGuardOperationEnd{*instance_, id}), std::nullopt, flag});
}

void StorageGuardCreationClient::begin() {
    requireOffMainThread();
    if (connection_ || done_) throw StorageGuardClientFailure::conflict;
    auto connection = std::make_unique<StorageGuardConnection>();
    ClockDeadline deadline(endpoint_.clock, kReplyTimeout);
    if (const auto failure = connection->open(endpoint_, deadline)) {
        // A time-out while opening finishes the client, whereas after another failure here it is
        // as new and begin may be called again.
        if (*failure == StorageGuardClientFailure::timedOut) done_ = true;
        throw *failure;
    }
    // Stored before the status request because syncCall works on connection_.
    connection_ = std::move(connection);
    const auto status = creationReplyAs<StorageGuardStatus>(
        syncCall(true, kReplyTimeout, {0, "fetchStatusWithReply:", {}, std::nullopt, false}));
    if (!status.openStorageProtectionReady() || !status.exfatCreationOwnershipSupported)
        throw StorageGuardClientFailure::unavailable;
    // Set only after the checks, so claim refuses to run when the service lacks the needed
    // support.
    instance_ = status.instance;
}

void StorageGuardCreationClient::claim(int descriptor, const std::string& fullPath) {
    // A client holds one claim at a time; a second call would lose the id of the first.
    if (!instance_ || claimID_) throw StorageGuardClientFailure::conflict;
    const auto token = ProcessToken::current();
    if (!token) throw StorageGuardClientFailure::unavailable;
    // The request gets a duplicate that is closed on exec and refers to the same open file, so the
    // caller's own descriptor is not given away.
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw PlatformError::posix(EIO);
    const auto bytes = token->bytes();
    ControlRequest request{0, "claimCreatedStorage:file:withReply:",
                           encodeGuardRecord(StorageGuardCreationClaimRequest{
                               *instance_, fullPath, std::vector<uint8_t>(bytes.begin(), bytes.end())}),
                           std::nullopt, false};
    request.descriptor = std::make_shared<const PassedDescriptor>(duplicate);
    const auto reply =
        creationReplyAs<StorageGuardCreationClaimReply>(syncCall(true, kReplyTimeout, std::move(request)));
    // The id is kept only from a reply of the same instance; until then release treats the client
    // as having no claim.
    if (reply.instance != *instance_ || !reply.id) throw StorageGuardClientFailure::invalidReply;
    claimID_ = reply.id;
}

void StorageGuardCreationClient::removeCreated(int descriptor, int parentDirectory, const std::string& name) {
    if (!instance_ || !claimID_) throw StorageGuardClientFailure::unavailable;
    const auto reply =
        creationReplyAs<StorageGuardOperationReply>(syncEnd("prepareCreationCleanup:withReply:", *claimID_));
    const uint64_t now = uint64_t(endpoint_.clock->now().count());
    // The expiry itself is already too late: a permit with expires 1000 is accepted at 999 and
    // refused at 1000.
    if (reply.instance != *instance_ || !reply.accepted || !reply.permit || reply.permit->instance != *instance_ ||
        now >= reply.permit->expires)
        throw StorageGuardClientFailure::invalidReply;
    // From here the permit stands in for the claim, so a later release sends no request and only
    // closes the connection, even if the unlink fails.
    claimID_.reset();
    unlinkExactly(*reply.permit, descriptor, parentDirectory, name);
}

void StorageGuardCreationClient::unlinkExactly(const StorageGuardOperationPermit& permit, int descriptor, int directory,
                                               const std::string& name) {
    // Checked again because this method is public and can be given a permit that did not pass
    // through removeCreated.
    if (!instance_ || permit.instance != *instance_ || uint64_t(endpoint_.clock->now().count()) >= permit.expires)
        throw StorageGuardClientFailure::invalidReply;
    // The error is held back instead of thrown, so that the permit is ended after a failed unlink
    // too.
    const int unlinkError = unlinkExactEntry(descriptor, directory, name, endpoint_.fileCalls);
    const auto ended = creationReplyAs<StorageGuardOperationReply>(syncEnd("endFileOperation:withReply:", permit.id));
    if (ended.instance != *instance_ || !ended.accepted) throw StorageGuardClientFailure::invalidReply;
    // The local result and the service's view must agree. 0 with consumed is success, EIO without
    // consumed reports the file's error, and 0 without consumed or EIO with consumed is a
    // contradiction.
    if (unlinkError == 0 && ended.consumed) return;
    if (unlinkError != 0 && !ended.consumed) throw PlatformError::posix(unlinkError);
    throw StorageGuardClientFailure::invalidReply;
}

void StorageGuardCreationClient::release() {
    requireOffMainThread();
    // A repeated call, or one after a time-out that ended the client, does nothing.
    if (done_) return;
    // Without a claim the service has nothing to give back, so closing the connection is enough.
    if (!instance_ || !claimID_) {
        claimID_.reset();
        return invalidateConnection();
    }
    std::vector<uint8_t> data;
    try {
        data = syncEnd("releaseCreatedStorage:withReply:", *claimID_);
    } catch (...) {
        // The connection is closed after any failure, since syncCall itself does so only for a
        // time-out.
        invalidateConnection();
        throw;
    }
    // Decoded without throwing, so that the connection is closed before a bad reply is reported.
    const auto reply = decodeStorageGuardReply<StorageGuardOperationReply>(data);
    invalidateConnection();
    if (!reply || reply->instance != *instance_ || !reply->accepted) throw StorageGuardClientFailure::invalidReply;
    // Reached only when the service accepted the release; after a refusal claimID() still names
    // the claim.
    claimID_.reset();
}

}  // namespace tessarine
