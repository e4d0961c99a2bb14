#pragma once

#include "engine/crypto/ciphers/block64/blowfish_core.h"
#include "engine/crypto/ciphers/block64/cast128_core.h"
#include "engine/crypto/ciphers/block64/des_core.h"
#include "engine/crypto/ciphers/block64/gost_core.h"
#include "engine/crypto/ciphers/block64/idea_core.h"
#include "engine/crypto/ciphers/block64/rc2_core.h"
#include "engine/crypto/ciphers/sym_alg.h"

// The cipher classes with 8-byte blocks. Each creator answers none when the
// key is refused or memory runs out.

// IDEA with 16 key bytes (the first 16, or fewer zero-padded).
class cAlgIdea : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgIdea() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgIdea() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    idea_key* schedule_ = nullptr;
};

// Triple DES (three-key EDE) with 24 key bytes, zero-padded: a 16-byte key gets K3 = 0.
class cAlg3des : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlg3des() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlg3des() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    des3_key* schedule_ = nullptr;
};

// CAST-128 with the key zero-padded to 16 bytes, always 16 rounds.
class cAlgCast : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgCast() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgCast() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    cast_key* schedule_ = nullptr;
};

// DES with 8 key bytes, zero-padded.
class cAlgDes : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgDes() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgDes() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    des_key* schedule_ = nullptr;
};

// GOST 28147-89 with 32 key bytes, zero-padded; the block halves are little-endian words.
class cAlgGOST : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgGOST() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgGOST() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    gost_key* schedule_ = nullptr;
};

// Blowfish with 5 to 56 key bytes: a longer key is cut to 56, a key of 4 bytes
// or fewer zero-padded to 5. The word order (see cSymAlg) chooses how block
// bytes become the two halves.
class cAlgBfish : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    ~cAlgBfish() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgBfish() = default;
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    int cryptBlocks(const uint8_t* in, uint8_t* out, int32_t length, bool encrypt);

    blowfish_key* schedule_ = nullptr;
    int32_t keyLength_ = 0;
};

// RC2 with an exact key length and effective key bits fixed by the subclass.
class cAlgRC2 : public cSymAlg {
public:
    ~cAlgRC2() override;
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    explicit cAlgRC2(int32_t keyBytes) : keyBytes_(keyBytes) {}
    bool keySetup(const uint8_t* key, int32_t keyLength) override;

private:
    rc2_key* schedule_ = nullptr;
    int32_t keyBytes_;
};

// Exactly 5 key bytes, 40 effective bits.
class cAlgRC2_40 : public cAlgRC2 {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgRC2_40() : cAlgRC2(5) {}
};

// Exactly 16 key bytes, 128 effective bits.
class cAlgRC2_128 : public cAlgRC2 {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);

private:
    cAlgRC2_128() : cAlgRC2(16) {}
};
