#pragma once

#include <string>
#include <vector>

#include "engine/interface/policy/storage_url.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {

// Proves before a file route that the container opens with the password, key
// files and private keys, as the file-system extension will open it: always
// read-only, and for a read-write mount with the check that the inner file
// system may be written. Blocking; never on the main thread. Throws the POSIX
// error of the file's open (a final symbolic link is not followed), the key
// files' errors, the session's open error or the write check's failure.
// Nothing stays open and the password's bytes are wiped, whatever happens.
void preflightStorageFile(const StorageURL& url, const std::string& path, const std::string& password,
                          const std::vector<TVCKeyFileCapability>& keyFiles,
                          const std::vector<TVCKeyFileCapability>& privateKeys, bool readOnly);

}  // namespace tessarine
