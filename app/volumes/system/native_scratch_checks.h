#pragma once

// The checks of a diagnostic's scratch container in the shared scratch folder
// (the counterpart of "/Users/Shared" here is /var/tmp): a canonical form of
// its path, and an inspection that also demands that the file and its folder
// are the user's own and lie on the scratch folder's volume.

#include <string>

#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

inline constexpr const char* kSharedScratchFolder = "/var/tmp";

// The file URL of `path` (made absolute against the working folder) with its
// symbolic links resolved, then without ".", ".." or empty components; the
// part that does not exist is kept as written (as `realpath -m` does). Never
// fails.
StorageURL canonicalFileURL(const std::string& path);

// StorageSourceAccess::inspect of the container (its error is thrown as it
// stands), then POSIX EPERM unless the file, the scratch folder and the
// container's folder can be examined, the file lies on the scratch folder's
// volume, file and folder belong to the real user and the folder grants
// nothing to group or others. Blocking; EDEADLK on the main thread.
StorageSourceAccess inspectSharedScratchSource(const StorageURL& url, bool readOnly);

}  // namespace tessarine
