#pragma once

#include <cstdint>

#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/public_key_slot.h"
#include "engine/container/header/slot_keys.h"
#include "engine/container/header/tvc_format.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/container/cipher_base.h"

// Finding the key slot that a password (with its key files, private keys or
// share set) opens, in a plain image or, by trial, in an encrypted one.
namespace qkghost {

struct SlotRun {
    uint32_t first;
    uint32_t count;
    uint32_t type;
};

// The secure work block of one search: the run found and its data block.
struct SearchWork {
    SlotRun run;
    uint8_t dataBlock[kDataBlockBytes];
};

// A search work block in secure memory, wiped and released with the holder.
struct SearchWorkBlock {
    SearchWork* work = static_cast<SearchWork*>(secure_alloc_zeroed(sizeof(SearchWork)));
    ~SearchWorkBlock() { secure_free(work); }
    SearchWorkBlock() = default;
    SearchWorkBlock(const SearchWorkBlock&) = delete;
    SearchWorkBlock& operator=(const SearchWorkBlock&) = delete;
};

class SlotSearch {
public:
    // shadow (the 512-byte shadow slot table) and progress may be none.
    SlotSearch(TVPasswordRecord* password, cProgressActor* progress, uint8_t* shadow, SearchWork* work);

    // The image is plain (signature present) or its plain working copy.
    bool plain(const uint8_t* image, uint64_t length, CipherBase& library);
    // The image lacks the signature: cipher, mode, hash and slot are tried.
    bool encrypted(const uint8_t* image, uint64_t length, CipherBase& library);

    // Why nothing opened: TV_CIPHER_UNAVAILABLE when the search ended on an
    // unknown cipher or a library exception, a refusal of the password's
    // material (key files) when there was one, else TV_WRONG_PASSWORD.
    int failure() const;

private:
    bool tryRun(const uint8_t* image, uint32_t start, uint32_t slots, uint32_t type, uint32_t hashId,
                CipherBase& library);
    size_t openPassword(const uint8_t* content, size_t length, uint32_t hashId, CipherBase& library);
    size_t openShamir(const uint8_t* content, size_t length, uint32_t hashId, CipherBase& library);
    bool accepted();
    void markShadow(const uint8_t* image);
    bool decrypt(CipherBase& library, const uint8_t* key, uint64_t sector, uint8_t* data, size_t length);

    // Trials at slots [from, to), each run reaching to end.
    bool perSlotTrials(const uint8_t* image, uint32_t from, uint32_t to, uint32_t end,
                       const CipherAlgorithmInfo* algorithms, uint32_t algorithmCount, CipherBase& library);
    bool derivedTrials(const uint8_t* image, uint32_t from, uint32_t to, uint32_t end,
                       const CipherAlgorithmInfo* algorithms, uint32_t algorithmCount, CipherBase& library);
    bool reportTrial(uint32_t slot, uint32_t end, bool perSlot, const CipherAlgorithmInfo* algorithms,
                     uint32_t algorithmIndex, uint32_t algorithmCount, uint32_t mode, uint32_t hashIndex,
                     uint32_t hashCount, uint32_t hashId);

    TVPasswordRecord* password_;
    cProgressActor* progress_;
    uint8_t* shadow_;
    SearchWork* work_;
    SlotKeyCache keys_;
    PrivateKeyRing privateKeys_;
    int32_t libraryCode_ = 0;
    bool exception_ = false;
    bool cancelled_ = false;
    int refusal_ = 0;
};

// The modes of the encrypted-header search, in trial order.
constexpr uint32_t kSearchModes[3] = {0xBC000004, 0xBC000002, 0xBC000001};

}  // namespace qkghost
