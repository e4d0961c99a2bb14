#pragma once

#include <cstdint>

#include "engine/archive/eye_catch_block.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/secure_bytes.h"

// Reads the extended key block behind the signature's table, up to end (0:
// the end of the channel), at most 1 MiB. Packets other than session-key
// packets and a damaged header end it; true when it was taken whole.
bool checkAndUpdateKeyBlock(cSecureBytes& output, iChannel* channel, const EYE_CATCH_BLOCK& signature, uint64_t end);

// Bytes of the whole session-key packets (tags 1 and 3) at the start of data.
int32_t sessionKeyPacketsLength(const uint8_t* data, int32_t length, int* stopCode);
