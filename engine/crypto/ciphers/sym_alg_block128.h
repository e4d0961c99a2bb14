#pragma once

#include "engine/crypto/ciphers/block128/aes_core.h"
#include "engine/crypto/ciphers/block128/aria_core.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/rc6_core.h"
#include "engine/crypto/ciphers/block128/serpent_core.h"
#include "engine/crypto/ciphers/block128/twofish_core.h"
#include "engine/crypto/ciphers/sym_alg.h"

// The cipher classes with 16-byte blocks. Each creator answers none when the
// key is refused or memory runs out.

// AES. A key shorter than 32 bytes is zero-padded to 32 and the schedule told
// its true length, so 16 and 24 bytes give AES-128 and AES-192.
class cAlgRIJN : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgRIJN() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    // The expanded round keys, for sector modes that run AES-NI themselves.
    const aes_key* schedule() const { return schedule_; }

protected:
    cAlgRIJN() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;
    int cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) override;
    int cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) override;

private:
    aes_key* schedule_ = nullptr;
    int32_t keyLength_ = 0;
};

// Serpent with the key zero-padded to 32 bytes.
class cAlgSerpent : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgSerpent() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) override;

protected:
    cAlgSerpent() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    serpent_key* schedule_ = nullptr;
};

// Twofish with a 32-byte (zero-padded) key.
class cAlgTFish : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgTFish() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) override;

protected:
    cAlgTFish() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    twofish_key* schedule_ = nullptr;
};

// Camellia (the stored schedule) with a 16-, 24- or 32-byte key.
class cAlgCamellia : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    // Camellia keyed exactly as RFC 3713 defines it, for interoperability checks.
    static cSymAlg* createRfc3713(const uint8_t* key, int32_t keyLength);
    ~cAlgCamellia() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) override;

protected:
    cAlgCamellia() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    camellia_key* schedule_ = nullptr;
    int32_t keyLength_ = 0;
    bool rfc3713_ = false;
};

class cAlgCamellia128 : public cAlgCamellia {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgCamellia128() = default;
};

class cAlgCamellia192 : public cAlgCamellia {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgCamellia192() = default;
};

// ARIA with a 16-, 24- or 32-byte key.
class cAlgARIA : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgARIA() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgARIA() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    aria_key* schedule_ = nullptr;
    int32_t keyLength_ = 0;
};

class cAlgARIA128 : public cAlgARIA {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgARIA128() = default;
};

class cAlgARIA192 : public cAlgARIA {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgARIA192() = default;
};

// RC6 with the first 32 key bytes; a shorter key is zero-padded.
class cAlgRC6 : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgRC6() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgRC6() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    rc6_key* schedule_ = nullptr;
    int32_t keyLength_ = 0;
};
