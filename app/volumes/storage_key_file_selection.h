#pragma once

#include "base/values/uuid.h"
#include "sector/tvc_key_file_capability.h"

#include <string>
#include <vector>

namespace tessarine {

// One file the user chose as a key file, private key, public certificate or
// key-block backup. Two selections of one file made at different times differ
// in `id`; lists that must not hold a file twice compare paths.
struct StorageKeyFileSelection {
    Uuid id;
    // The path exactly as the panel or the folder listing gave it.
    std::string url;
    TVCKeyFileCapability capability;

    // Makes the capability first: its failure is passed on and no selection
    // is made. It reads the file's identity, so callers run it off the main
    // thread.
    static StorageKeyFileSelection make(const std::string& path);
};

// The capabilities of the selections, in their order.
std::vector<TVCKeyFileCapability> capabilitiesOf(const std::vector<StorageKeyFileSelection>& selections);

}  // namespace tessarine
