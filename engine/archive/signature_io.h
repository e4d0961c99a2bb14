#pragma once

#include <cstdint>

#include "engine/archive/eye_catch_block.h"
#include "engine/contracts/ichannel.h"

class cTVArchive;

// Checks the last 68 bytes of the channel: 0 with the tail signature's
// position and the file size, 0x2001F without one, 0x20004 when those bytes
// are not a signature block.
int readSigAtTail(iChannel* channel, EYE_CATCH_BLOCK* destination, uint64_t* tailPosition, uint64_t* fileSize);

// Finds the archive's signature: a valid tail signature first (unless
// headOnly), else the first block in the 1 MiB read from *position (0 when
// none is given). destination and tailPosition may be none.
bool readSignature(iChannel* channel, EYE_CATCH_BLOCK* destination, uint64_t* position, bool headOnly,
                   uint64_t* tailPosition);

// Optionally takes a new signature into the archive's record, writes the
// record at its position and cuts the file to the end of the table's tail
// package. A short write is 0x20014; a failed cut, or a read-only archive,
// 0x2001E. A 64-byte signature is written as 64 bytes; every other one as 68
// bytes with its size field set to 68.
int writeSig(cTVArchive& archive, const EYE_CATCH_BLOCK* newSignature);
