#pragma once

#include <memory>
#include <vector>

#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/interface/c/tvm_tvc.h"

// A prepared header restore: the container's channel, the key-file channels
// that proved the password, and the current and restored header images.
// Destroying it wipes the images and closes every channel's descriptor.
struct TVMTVCHeaderRestore {
    std::unique_ptr<iChannel> container;
    std::vector<std::unique_ptr<iChannel>> keyFiles;
    cSecureBytes currentHeader;
    cSecureBytes restoredHeader;
};
