#pragma once

// The application's supervisor of one new storage file published by copying
// onto an exFAT volume: it proves to the protection service that this process
// created the file, and removes exactly that file with a one-time permit when
// the copy fails. One fresh client per creation, called off the main thread
// in the order begin, claim, removeCreated (only on failure), release.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_connection.h"
#include "engine/creation/storage_creation_ownership.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// Unlinks `name` in `directory` when it is the file open at `descriptor`
// (same device and inode, the name looked up without following a link);
// answers 0, EIO for a name that is not one component or names another
// file, or the unlink's error. Another process may swap the entry between
// the look-up and the unlink: the exact-unlink permit that covers the call
// has the protection refuse every other process's change to it meanwhile.
int unlinkExactEntry(int descriptor, int directory, const std::string& name, const StorageGuardFileCalls& calls);

class StorageGuardCreationClient final : public StorageCreationOwnership {
public:
    static constexpr std::chrono::seconds kReplyTimeout{5};

    explicit StorageGuardCreationClient(
        StorageGuardClientEndpoint endpoint = StorageGuardClientEndpoint::fromEnvironment());
    ~StorageGuardCreationClient() override;

    // Throws StorageGuardClientFailure, or a POSIX PlatformError where the
    // file itself is at fault.
    void begin() override;
    void claim(int descriptor, const std::string& fullPath) override;
    void removeCreated(int descriptor, int parentDirectory, const std::string& name) override;
    void release() override;

    // Unlinks `name` in `directory` only while it is the file open at
    // `descriptor` (EIO otherwise, nothing unlinked), then ends the permit;
    // the service must agree whether the unlink happened.
    void unlinkExactly(const StorageGuardOperationPermit& permit, int descriptor, int directory,
                       const std::string& name);

    std::optional<Uuid> claimID() const { return claimID_; }
    bool finished() const { return done_; }

    // A second owner that probes the service's creation protocol in place
    // of the removal (storage_guard_creation_diagnostic.h).
    class Diagnostic;

private:
    friend class Diagnostic;
    // One request on the client's connection and its reply's bytes; a time-out
    // ends the connection when asked to, and the client with it.
    std::vector<uint8_t> syncCall(bool invalidateOnTimeout, std::chrono::nanoseconds timeout, ControlRequest request);
    // A request naming a claim or a permit; `flag` withholds the first reply
    // of a diagnostic cleanup.
    std::vector<uint8_t> syncEnd(const char* selector, const Uuid& id, bool invalidateOnTimeout = true,
                                 std::chrono::nanoseconds timeout = kReplyTimeout, bool flag = false);
    void invalidateConnection();

    StorageGuardClientEndpoint endpoint_;
    std::unique_ptr<StorageGuardConnection> connection_;
    std::optional<Uuid> instance_;
    std::optional<Uuid> claimID_;
    bool done_ = false;
};

}  // namespace tessarine
