#pragma once

#include <functional>

#include "engine/crypto/container/cipher_base.h"
#include "tests/engine/crypto/ciphers/cipher_oracles.h"

// References for the sector modes, written slowly and independently of the
// library: OpenSSL and libgcrypt do the block cipher and XTS, the field
// arithmetic goes bit by bit.

// One block through a foreign implementation of the cipher.
using BlockOracle = std::function<Bytes(const Bytes& block, bool encrypt)>;

inline BlockOracle opensslEcbOracle(const char* name, const Bytes& key) {
    return [name, key](const Bytes& block, bool encrypt) { return opensslCrypt(name, key, {}, block, encrypt); };
}

inline BlockOracle gcryptEcbOracle(int algo, const Bytes& key) {
    return [algo, key](const Bytes& block, bool encrypt) { return gcryptEcb(algo, key, block, encrypt); };
}

// The cipher with every 32-bit word of a block byte-reversed around it: how
// Blowfish reads blocks in the containers' word order, and CAST5's chain in
// CBC.
inline BlockOracle wordSwapped(BlockOracle inner) {
    return [inner](const Bytes& block, bool encrypt) {
        auto swap = [](Bytes b) {
            for (size_t i = 0; i + 4 <= b.size(); i += 4) {
                std::swap(b[i], b[i + 3]);
                std::swap(b[i + 1], b[i + 2]);
            }
            return b;
        };
        return swap(inner(swap(block), encrypt));
    };
}

inline Bytes tweakValue(uint64_t unit) {
    Bytes t(16, 0);
    for (int i = 0; i < 8; ++i) t[i] = uint8_t(unit >> (8 * i));
    return t;
}

// XTS-AES-256 from OpenSSL, one 512-byte unit (or shorter last unit) at a time.
inline Bytes opensslXts(const Bytes& key64, uint64_t sector, const Bytes& data, bool encrypt) {
    Bytes out;
    for (size_t done = 0; done < data.size(); done += 512, ++sector) {
        const Bytes unit(data.begin() + done, data.begin() + std::min(data.size(), done + 512));
        const Bytes part = opensslCrypt("AES-256-XTS", key64, tweakValue(sector), unit, encrypt);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// XTS from libgcrypt (Serpent, Twofish), one unit at a time.
inline Bytes gcryptXts(int algo, const Bytes& key64, uint64_t sector, const Bytes& data, bool encrypt) {
    gcryptEcb(algo, Bytes(32, 0), Bytes(16, 0), true);  // makes sure the library is initialised
    Bytes out(data.size());
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_XTS, 0)) throw std::runtime_error("gcrypt xts open");
    bool ok = gcry_cipher_setkey(h, key64.data(), key64.size()) == 0;
    for (size_t done = 0; ok && done < data.size(); done += 512, ++sector) {
        const size_t n = std::min<size_t>(512, data.size() - done);
        const Bytes tweak = tweakValue(sector);
        ok = gcry_cipher_setiv(h, tweak.data(), tweak.size()) == 0 &&
             (encrypt ? gcry_cipher_encrypt(h, out.data() + done, n, data.data() + done, n)
                      : gcry_cipher_decrypt(h, out.data() + done, n, data.data() + done, n)) == 0;
    }
    gcry_cipher_close(h);
    if (!ok) throw std::runtime_error("gcrypt xts failed");
    return out;
}

// Multiplication by x of a little-endian n-byte block, one byte at a time.
inline void slowDouble(Bytes& v) {
    const bool top = v.back() & 0x80;
    for (size_t i = v.size(); i-- > 0;) v[i] = uint8_t(v[i] << 1 | (i ? v[i - 1] >> 7 : 0));
    if (top) v[0] ^= v.size() == 16 ? 0x87 : 0x1B;
}

// m * index in GF(2^(8n)), the index an integer below 2^64, bit by bit.
inline Bytes slowMultiply(const Bytes& m, uint64_t index) {
    Bytes sum(m.size(), 0), power = m;
    for (int bit = 0; bit < 64; ++bit) {
        if (index >> bit & 1)
            for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= power[i];
        slowDouble(power);
    }
    return sum;
}

inline Bytes xorBytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

// LRW with the index of a block being its byte position.
inline Bytes referenceLrw(const BlockOracle& cipher, const Bytes& m, uint64_t sector, const Bytes& data, bool encrypt) {
    const size_t b = m.size();
    Bytes out;
    for (size_t j = 0; j < data.size(); j += b) {
        const Bytes t = slowMultiply(m, (sector << 9) + j);
        const Bytes block(data.begin() + j, data.begin() + j + b);
        const Bytes y = xorBytes(cipher(xorBytes(block, t), encrypt), t);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// The sector value CBC uses for the chunk after v.
inline uint64_t referenceNextSector(uint64_t start, uint64_t v) {
    const uint64_t lane = start & 0xFFFF;
    const bool legacy = ((start >> 16) & 0xFFFF) == lane && ((start >> 32) & 0xFFFF) == lane && (start >> 48) == lane;
    return legacy ? ((v + 1) & 0xFFFF) * 0x0001000100010001ull : v + 1;
}

// How each sector's chain runs from its IV: CBC, or (GOST) CFB with the
// enciphered register as the key stream.
enum class Chain { kCbc, kCfb };

// CBC with sector whitening over chains built from single blocks.
inline Bytes referenceCbc(const BlockOracle& cipher, size_t b, const Bytes& table, uint64_t sector, const Bytes& data,
                          bool encrypt, Chain kind = Chain::kCbc) {
    Bytes out;
    uint64_t v = sector;
    for (size_t done = 0; done < data.size(); done += 512) {
        uint64_t w = 0;
        for (int i = 7; i >= 0; --i) w = w << 8 | table[8 * (v % 64) + i];
        Bytes chain = tweakValue(v ^ w);
        for (int i = 0; i < 8; ++i) chain[8 + i] = chain[i];
        chain.resize(b);
        const size_t n = std::min<size_t>(512, data.size() - done);
        for (size_t j = 0; j < n; j += b) {
            const Bytes block(data.begin() + done + j, data.begin() + done + j + b);
            const Bytes whitening(table.begin() + j, table.begin() + j + b);
            Bytes result;
            if (kind == Chain::kCfb) {
                const Bytes in = encrypt ? xorBytes(block, whitening) : block;
                const Bytes stream = xorBytes(cipher(chain, true), in);
                chain = encrypt ? stream : block;
                result = encrypt ? stream : xorBytes(stream, whitening);
            } else if (encrypt) {
                chain = cipher(xorBytes(xorBytes(block, whitening), chain), true);
                result = chain;
            } else {
                result = xorBytes(xorBytes(cipher(block, false), chain), whitening);
                chain = block;
            }
            out.insert(out.end(), result.begin(), result.end());
        }
        v = referenceNextSector(sector, v);
    }
    return out;
}

// A configured library object with a prepared key, released at the end.
struct PreparedCipher {
    CipherCrtLib library;
    CipherKeyContext* context = nullptr;
    int32_t initCode = -1;
    int32_t prepareCode = -1;

    PreparedCipher(uint32_t containerId, uint32_t mode, const Bytes& key, const Bytes& table) {
        initCode = library.init(containerId, mode);
        if (initCode == kCipherSuccess)
            prepareCode = library.prepareKey(key.data(), key.size(), table.data(), &context);
    }
    ~PreparedCipher() {
        if (context) library.releaseKey(context);
    }
    PreparedCipher(const PreparedCipher&) = delete;
    PreparedCipher& operator=(const PreparedCipher&) = delete;

    Bytes run(uint64_t sector, const Bytes& data, bool encrypt) {
        Bytes out(data.size());
        const int32_t code = encrypt ? cipher_encrypt_sectors(&library, context, sector, data.data(), out.data(),
                                                              data.size(), library.mode())
                                     : cipher_decrypt_sectors(&library, context, sector, data.data(), out.data(),
                                                              data.size(), library.mode());
        if (code != kCipherSuccess) throw std::runtime_error("sector run failed: " + std::to_string(code));
        return out;
    }
};
