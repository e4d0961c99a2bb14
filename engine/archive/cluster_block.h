#pragma once

#include <cstdint>

#include "engine/crypto/base/secure_bytes.h"

// The plain contents of one cluster, as the file system reads and changes it.
struct cClusterBlock {
    uint32_t number = 0;
    cSecureBytes data;  // at most one cluster; empty reads as a cluster without data
    bool pendingWrite = false;
};
