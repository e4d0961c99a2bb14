#pragma once

#include <cstdint>

#include "engine/archive/cot_entry.h"
#include "engine/archive/eye_catch_block.h"
#include "engine/archive/zlib_codec.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/ciphers/sym_alg.h"

// The state of an opened archive that its on-disk format works on: the
// channel, the signature record, the session key and cipher, the extended
// key block, the cluster offset table and the work buffer. The storage
// operations of the archive are built on this state.
class cTVArchive {
public:
    cTVArchive();
    ~cTVArchive();
    cTVArchive(const cTVArchive&) = delete;
    cTVArchive& operator=(const cTVArchive&) = delete;

    // Takes a copy of the key and makes the session cipher from it: 0, or the
    // cipher registry's code.
    int setSessionKey(uint8_t algorithm, const uint8_t* key, int32_t keyLength);
    // The cipher block size of the signature, when the session cipher has
    // exactly that block size (at least 8); 0 otherwise.
    uint32_t cipherBlockSize() const;

    iChannel* channel = nullptr;
    iUserQuery* userQuery = nullptr;  // questions and key look-ups; may be none
    bool readOnly = false;
    bool modified = false;
    // An update failed after it began to write: what the file holds is only
    // known again after reopening, so further updates are refused.
    bool updateBroken = false;
    uint64_t dataEnd = 0;
    EYE_CATCH_BLOCK signature{};
    cSymAlg* sessionCipher = nullptr;
    uint8_t sessionAlgorithm = 0;
    cSecureBytes sessionKey;
    cSecureBytes extendedKeyBlock;
    COTTable table;
    cSecureBytes workBuffer;  // encoded and raw cluster blocks
    // The stored tables' deflated pieces: a table written again after a few
    // changes deflates only the pieces that changed.
    cPiecewiseDeflate tableDeflate;
};
