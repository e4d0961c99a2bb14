#pragma once

#include <cstdint>

class CipherBase;

// The legacy key record: its check and digest, and the key slots that seal
// the master key under password keys.
namespace qksha {

// What an opened slot yields, and the form kept in a context's key data.
struct KeyInfo {
    uint8_t masterKey[64];
    uint32_t hiddenStart;  // start sector of a hidden part
    uint8_t hidden;
    uint64_t sectorSeed;  // first 8 bytes of the slot's digest
};
static_assert(sizeof(KeyInfo) == 80);

uint32_t record_hash_tag(const uint8_t* record);
// Version, length, hash tag, record tag and digest all as a valid record has them.
bool record_check(const uint8_t* record);
int record_update_digest(uint8_t* record);

uint8_t* slot_at(uint8_t* record, unsigned index);
uint32_t slot_kind(const uint8_t* record, unsigned index);
void set_slot_state(uint8_t* record, unsigned index, uint32_t state);

// Seals the key information into the slot under the password key. A hidden
// part's slot keeps its state. 13 when the cipher refuses.
int seal_slot(CipherBase* cipher, uint32_t hashTag, const KeyInfo& info, const uint8_t passwordKey[64], uint8_t* record,
              unsigned index);
// TV_OK with the key information when the slot opens under the password key,
// TV_WRONG_PASSWORD when it does not, 13 when the cipher refuses.
int open_slot(CipherBase* cipher, uint32_t hashTag, const uint8_t passwordKey[64], const uint8_t* record,
              unsigned index, KeyInfo* info);
// The first slot that opens (its index), with the key block deciphered under
// its master key; TV_WRONG_PASSWORD when none opens.
int find_slot(CipherBase* cipher, const uint8_t* record, const uint8_t passwordKey[64], KeyInfo* info, unsigned* index,
              uint8_t keyBlock[512]);
// Seals a free slot (a hidden part's from the top down), makes the
// verification slot when there is none, and updates the digest.
// TV_NO_SLOT_ROOM when no slot is free.
int add_slot(CipherBase* cipher, uint8_t* record, const KeyInfo& info, const uint8_t passwordKey[64]);

}  // namespace qksha
