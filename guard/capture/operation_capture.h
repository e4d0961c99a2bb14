#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/capture/node_set.h"
#include "guard/protocol/operation_failure.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// Why a capture failed: a failure of the operation, or the system's error
// number when the canonical directory itself would not open.
struct StorageGuardOperationCaptureError {
    std::optional<StorageGuardOperationFailure> failure;
    int posixError = 0;
};

// The files and directories one managed operation touches, held open (O_PATH)
// with every directory above them up to the root, so that the identities in
// its spec stay those of what its paths name while the operation is pending.
// Immutable once built; its descriptors are closed on the anchor-retirement
// queue when the last reference goes.
class StorageGuardOperationCapture {
public:
    static constexpr size_t kMaximumChainDirectories = 256;

    // Reads only the action, sourcePath and destinationPath of `requested`.
    static std::shared_ptr<const StorageGuardOperationCapture> capture(const StorageGuardOperationSpec& requested,
                                                                       StorageGuardOperationCaptureError& error);
    // Every held descriptor still refers to its node and the paths still lead
    // to the captured nodes.
    bool revalidate() const;
    // Waits until every capture released so far has closed its descriptors.
    static void drainAnchorRetirement();

    ~StorageGuardOperationCapture();
    StorageGuardOperationCapture(const StorageGuardOperationCapture&) = delete;
    StorageGuardOperationCapture& operator=(const StorageGuardOperationCapture&) = delete;

    StorageGuardOperationSpec spec;
    // Both directory chains, the source and the replaced file.
    StorageGuardNodeSet frozen;
    int sourceDirectory = -1;
    // Rename: the new name's directory; trash: the Trash directory.
    std::optional<int> destinationDirectory;
    // Every descriptor opened, in opening order; the two above are among them.
    std::vector<int> descriptors;
    // Source directory, source file, destination directory, replaced file.
    std::vector<std::pair<int, StorageGuardNodeID>> verification;

private:
    StorageGuardOperationCapture() = default;
};

}  // namespace tessarine
