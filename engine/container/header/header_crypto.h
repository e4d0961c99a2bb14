#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/crypto/container/cipher_base.h"

// The cipher work on a header image: the sealed header digest, the encrypted
// form, the hidden check block, and sector runs under one 64-byte key.
namespace qkghost {

// A fresh library object; a missing object raises CipherException (no memory).
std::unique_ptr<CipherBase> newCipherLibrary();

// Runs the configured library over data in place (direction 1 enciphers) with
// the 64-byte key, the sector number and the IV material (none: zeros). False
// when the library refused; its code goes to code when given.
bool cryptRun(CipherBase& library, int direction, const uint8_t* key, uint64_t sector, const uint8_t* iv, uint8_t* data,
              size_t length, int32_t* code = nullptr);

// The same with the data block's cipher, mode and key.
bool cryptWithDataBlock(const uint8_t* dataBlock, int direction, uint64_t sector, const uint8_t* iv, uint8_t* data,
                        size_t length);

// Header digest sealed with the data block into a plain image: the digest is
// computed with the image's hash and its area encrypted in place. When the
// library lacks the block's cipher and mode the digest stays plain.
void sealDigest(uint8_t* image, const uint8_t* dataBlock);
// True when the image's sealed (plain form) or plain (encrypted form) digest
// matches the data block.
bool checkDigest(const uint8_t* image, const uint8_t* dataBlock);
// Plain form to encrypted form with the data block.
bool encryptImage(uint8_t* image, const uint8_t* dataBlock);
// Encrypted form to plain form; the image is unchanged when the digest of the
// decrypted bytes does not match.
bool decryptImage(uint8_t* image, const uint8_t* dataBlock);

// The check block behind a hidden part's slot content (64 or 96 bytes).
bool writeCheckBlock(uint8_t* at, const uint8_t* dataBlock, const uint8_t* iv);
bool verifyCheckBlock(const uint8_t* at, const uint8_t* dataBlock, const uint8_t* iv);

// Digest of data compared with the stored area (only the digest's own bytes).
bool digestMatches(uint32_t hashId, const uint8_t* data, size_t length, const uint8_t* stored, size_t span);

}  // namespace qkghost
