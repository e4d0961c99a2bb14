#pragma once

// The fixture of the reply-loss self-test: a private job folder with two
// small storage files inside a folder only its user controls, every folder
// and file pinned by an open descriptor and by its identity, the files'
// content digests, and the capture of renaming one of them. The test runs
// the rename once through a guarded operation, proves exactly that change,
// and then withholds the success as if its reply had been lost.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_operation_trace.h"
#include "guard/capture/operation_capture.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

class StorageGuardReplyLossScope {
public:
    // Thrown as the value.
    enum class Failure { unsafeScope, changed, tooLarge, invalidCompletion };

    // What the self-test's report carries.
    struct State {
        int64_t executionCalls = 0;
        bool normalTransactionSucceeded = false;
        bool completionSuppressed = false;
        friend bool operator==(const State&, const State&) = default;
    };

    // Where the diagnostic folders live, and the file system they must share.
    static constexpr const char* kParentFolder = "/var/tmp";

    // Builds the fixture in `directory` (a path isReplyLossDiagnosticDirectory
    // accepts: an empty folder of this user, mode 0700, on a local writable
    // ext4, xfs or btrfs on the device of /var/tmp) for a user that is not
    // root. Throws Failure, the engine's errors of the storage creation, and
    // the capture's. Nothing created is removed on failure. Never on the main
    // thread.
    // `closeDescriptor` closes each of the fixture's descriptors at teardown.
    static std::unique_ptr<StorageGuardReplyLossScope> make(
        const std::string& directory, std::function<void(int)> closeDescriptor = [](int fd) { ::close(fd); });
    // Hands the descriptors to replyLossAnchors(), which closes them last
    // opened first; does not wait for that.
    ~StorageGuardReplyLossScope();
    StorageGuardReplyLossScope(const StorageGuardReplyLossScope&) = delete;
    StorageGuardReplyLossScope& operator=(const StorageGuardReplyLossScope&) = delete;

    // Both throw `changed` unless the folders (and for the second, the files,
    // their contents and the capture) are as they were made.
    void verifyDirectories() const;
    void verifyFixture() const;
    // The guarded rename, once; after proving it, records the suppressed
    // completion on the trace and throws StorageGuardClientFailure::unavailable.
    // Never returns normally.
    [[noreturn]] void executeOnce(const StorageGuardClientEndpoint& endpoint,
                                  std::shared_ptr<StorageGuardOperationTrace> trace);
    // Throws unless `path` is the renamed file and the rename is all that changed.
    void verifyRenamedFixture(const std::optional<std::string>& path) const;

    State state() const;
    const std::string& directoryPath() const { return directoryPath_; }
    const std::shared_ptr<const StorageGuardOperationCapture>& capture() const { return capture_; }

private:
    StorageGuardReplyLossScope() = default;

    std::shared_ptr<const StorageGuardOperationCapture> capture_;
    std::string directoryPath_;
    // The folder above the root folder, the root folder, the job folder,
    // "source.tva", "control.tva".
    std::vector<int> descriptors_;
    std::string rootName_;
    std::string jobName_;
    struct statx rootIdentity_ {};
    struct statx jobIdentity_ {};
    struct statx sourceIdentity_ {};
    struct statx controlIdentity_ {};
    std::array<uint8_t, 32> sourceHash_{};
    std::array<uint8_t, 32> controlHash_{};
    std::function<void(int)> closeDescriptor_;
    mutable std::mutex lock_;
    int64_t executionCalls_ = 0;
    bool succeeded_ = false;
    bool suppressed_ = false;
};

// Where released scopes' descriptors are closed: one executor for the
// process, made on first use and never destroyed.
SerialQueue& replyLossAnchors();

// The status of `name` in the folder `directory`, not following a final
// link; throws `changed` when it cannot be looked up.
struct statx replyLossStatEntry(int directory, const std::string& name);
// SHA-256 of the whole content of a file of 1 byte to 1 MiB (`tooLarge`
// otherwise), read with positioned reads; `changed` when it cannot be read or
// changes while it is read.
std::array<uint8_t, 32> replyLossContentDigest(int fd);

// Keys "executionCalls", "normalTransactionSucceeded", "completionSuppressed";
// each is required.
nlohmann::ordered_json encodeJSON(const StorageGuardReplyLossScope::State& state);
void decodeJSON(const nlohmann::json& object, StorageGuardReplyLossScope::State& state);

}  // namespace tessarine
