#pragma once

#include <cstdint>
#include <string>

#include "engine/archive/eye_catch_block.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/secure_bytes.h"

class cTVArchiveStorage;

// Password operations on the channel of an archive that is not open. Each
// reads the signature and the key blocks afresh.
int checkPassword(iChannel* channel, iUserQuery* query, const char* password, int* foundInExtended);
int addPassword(iChannel* channel, const char* password, const char* newPassword);
int changePassword(iChannel* channel, const char* password, const char* newPassword);
int removePassword(iChannel* channel, const char* password);
// The in-use mark: its length (0 when there is none), or -1 when the archive
// cannot be read.
int readArchiveBusiedName(iChannel* channel, char* buffer, int32_t size);

// Operations on the extended key block of an open archive.
int setExtendedKeyBlock(cTVArchiveStorage& store, const uint8_t* block, int32_t length);
int changePasswordExtended(cTVArchiveStorage& store, const char* password, const char* newPassword);
int addPKEncSessKey(cTVArchiveStorage& store, const uint8_t* packet, int32_t length, const uint8_t* fingerprint,
                    int32_t fingerprintLength, bool refuseIfPresent);
int removePKEncSessKey(cTVArchiveStorage& store, const uint8_t* fingerprint, int32_t length);
int writeExtendedKeyBlock(cTVArchiveStorage& store, const char* mark, int32_t length);
// One line per packet of the block; DER identifiers of the recipients found.
int describeKeyBlock(iUserQuery* query, const uint8_t* block, int32_t length, std::string* text,
                     std::string* identifiers);

// The signature, the main key block and the extended key block of a file.
struct ArchiveKeys {
    EYE_CATCH_BLOCK signature{};
    uint64_t tailPosition = 0;  // 0: no tail signature
    cSecureBytes main;
    cSecureBytes extended;
    uint64_t extendedAt() const { return signature.dataStart() + signature.dataSize() + signature.cotSize(); }
};
// 0, or 55 when no signature is found, 0x20013 for a short read.
int readArchiveKeys(iChannel* channel, ArchiveKeys& keys);
// The in-use mark packet of a key block: its offset and length, and the mark.
bool findBusiedNamePacket(const cSecureBytes& block, int32_t* offset, int32_t* length, cSecureBytes* mark);
