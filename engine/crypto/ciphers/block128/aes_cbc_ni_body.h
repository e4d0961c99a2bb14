// The AES-NI CBC kernels, compiled once per instruction encoding: the file
// that includes this defines AES_CBC_TARGET (the target attribute) first and
// includes it inside its own unnamed namespace, after <immintrin.h> and
// aes_cbc_ni.h.

constexpr size_t kCbcLanes = 8;
constexpr size_t kCbcSectorBlocks = 32;
constexpr size_t kCbcSectorBytes = 16 * kCbcSectorBlocks;

AES_CBC_TARGET inline __m128i cbcLoad(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AES_CBC_TARGET inline void cbcStore(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <int R>
AES_CBC_TARGET inline void cbcKeys(const aes_key_half* half, __m128i* k) {
    for (int r = 0; r <= R; ++r) k[r] = cbcLoad(reinterpret_cast<const uint8_t*>(half->roundKeys + 4 * r));
}

// One chain: every block waits for the one before, so one block is in flight;
// the plaintext's first-key XOR is off the chain.
template <int R>
AES_CBC_TARGET void cbcEncryptChain(const aes_key_half* enc, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
    __m128i k[R + 1];
    cbcKeys<R>(enc, k);
    __m128i v = cbcLoad(iv);
    for (size_t i = 0; i < blocks; ++i) {
        v = _mm_xor_si128(v, _mm_xor_si128(cbcLoad(in + 16 * i), k[0]));
        for (int r = 1; r < R; ++r) v = _mm_aesenc_si128(v, k[r]);
        v = _mm_aesenclast_si128(v, k[R]);
        cbcStore(out + 16 * i, v);
    }
}

// Decryption is independent across blocks: eight travel together, the last
// round's key carrying the ciphertext before each (and the whitening). Every
// ciphertext block of a group is read before any is written, so in and out may
// be one buffer. whiten (one 16-byte value per block, already XORed with the
// round key 0) may be none.
template <int R>
AES_CBC_TARGET void cbcDecryptChain(const __m128i* k, const __m128i* whiten, __m128i previous, const uint8_t* in,
                                    uint8_t* out, size_t blocks) {
    size_t i = 0;
    for (; i + kCbcLanes <= blocks; i += kCbcLanes) {
        __m128i c[kCbcLanes], x[kCbcLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kCbcLanes; ++j) {
            c[j] = cbcLoad(in + 16 * (i + j));
            x[j] = _mm_xor_si128(c[j], k[R]);
        }
        for (int r = R - 1; r > 0; --r) {
            const __m128i key = k[r];
#pragma GCC unroll 8
            for (size_t j = 0; j < kCbcLanes; ++j) x[j] = _mm_aesdec_si128(x[j], key);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kCbcLanes; ++j) {
            const __m128i chained = j == 0 ? previous : c[j - 1];
            x[j] = _mm_aesdeclast_si128(x[j], _mm_xor_si128(whiten ? whiten[i + j] : k[0], chained));
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kCbcLanes; ++j) cbcStore(out + 16 * (i + j), x[j]);
        previous = c[kCbcLanes - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = cbcLoad(in + 16 * i);
        __m128i x = _mm_xor_si128(c, k[R]);
        for (int r = R - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
        cbcStore(out + 16 * i, _mm_aesdeclast_si128(x, _mm_xor_si128(whiten ? whiten[i] : k[0], previous)));
        previous = c;
    }
}

// N whole sectors side by side (sector j at in + 512 j): block i of every
// chain is in flight together, so the rounds overlap although each chain is
// serial.
template <int R, size_t N>
AES_CBC_TARGET void cbcEncryptSectors(const __m128i* k, const __m128i* whiten, const uint8_t* ivs, const uint8_t* in,
                                      uint8_t* out) {
    __m128i v[N];
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) v[j] = cbcLoad(ivs + 16 * j);
    for (size_t i = 0; i < kCbcSectorBlocks; ++i) {
        const __m128i w = whiten[i];
#pragma GCC unroll 8
        for (size_t j = 0; j < N; ++j)
            v[j] = _mm_xor_si128(v[j], _mm_xor_si128(cbcLoad(in + kCbcSectorBytes * j + 16 * i), w));
        for (int r = 1; r < R; ++r) {
            const __m128i key = k[r];
#pragma GCC unroll 8
            for (size_t j = 0; j < N; ++j) v[j] = _mm_aesenc_si128(v[j], key);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < N; ++j) {
            v[j] = _mm_aesenclast_si128(v[j], k[R]);
            cbcStore(out + kCbcSectorBytes * j + 16 * i, v[j]);
        }
    }
}

template <int R>
AES_CBC_TARGET void cbcEncryptSome(const __m128i* k, const __m128i* whiten, const uint8_t* ivs, const uint8_t* in,
                                   uint8_t* out, size_t sectors) {
    switch (sectors) {
        case 1:
            return cbcEncryptSectors<R, 1>(k, whiten, ivs, in, out);
        case 2:
            return cbcEncryptSectors<R, 2>(k, whiten, ivs, in, out);
        case 3:
            return cbcEncryptSectors<R, 3>(k, whiten, ivs, in, out);
        case 4:
            return cbcEncryptSectors<R, 4>(k, whiten, ivs, in, out);
        case 5:
            return cbcEncryptSectors<R, 5>(k, whiten, ivs, in, out);
        case 6:
            return cbcEncryptSectors<R, 6>(k, whiten, ivs, in, out);
        case 7:
            return cbcEncryptSectors<R, 7>(k, whiten, ivs, in, out);
        default:
            return cbcEncryptSectors<R, 8>(k, whiten, ivs, in, out);
    }
}

template <int R>
AES_CBC_TARGET void cbcSectors(const aes_key_half* half, const uint8_t* ivs, const uint8_t* whitening,
                               const uint8_t* in, uint8_t* out, size_t sectors, bool encrypt) {
    __m128i k[R + 1], whiten[kCbcSectorBlocks];
    cbcKeys<R>(half, k);
    for (size_t i = 0; i < kCbcSectorBlocks; ++i) whiten[i] = _mm_xor_si128(cbcLoad(whitening + 16 * i), k[0]);
    if (encrypt) {
        for (size_t s = 0; s < sectors; s += kCbcLanes) {
            const size_t n = sectors - s < kCbcLanes ? sectors - s : kCbcLanes;
            cbcEncryptSome<R>(k, whiten, ivs + 16 * s, in + kCbcSectorBytes * s, out + kCbcSectorBytes * s, n);
        }
    } else {
        for (size_t s = 0; s < sectors; ++s)
            cbcDecryptChain<R>(k, whiten, cbcLoad(ivs + 16 * s), in + kCbcSectorBytes * s, out + kCbcSectorBytes * s,
                               kCbcSectorBlocks);
    }
    // The whitening values are key material.
    for (size_t i = 0; i < kCbcSectorBlocks; ++i) whiten[i] = _mm_setzero_si128();
    asm volatile("" : : "r"(whiten) : "memory");
}

template <int R>
AES_CBC_TARGET void cbcDecryptRun(const aes_key_half* dec, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                  size_t blocks) {
    __m128i k[R + 1];
    cbcKeys<R>(dec, k);
    cbcDecryptChain<R>(k, nullptr, cbcLoad(iv), in, out, blocks);
}

// Entry points by round count.
inline void cbcEncryptByRounds(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                               size_t blocks) {
    switch (rounds) {
        case 10:
            return cbcEncryptChain<10>(enc, iv, in, out, blocks);
        case 12:
            return cbcEncryptChain<12>(enc, iv, in, out, blocks);
        default:
            return cbcEncryptChain<14>(enc, iv, in, out, blocks);
    }
}

inline void cbcDecryptByRounds(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                               size_t blocks) {
    switch (rounds) {
        case 10:
            return cbcDecryptRun<10>(dec, iv, in, out, blocks);
        case 12:
            return cbcDecryptRun<12>(dec, iv, in, out, blocks);
        default:
            return cbcDecryptRun<14>(dec, iv, in, out, blocks);
    }
}

inline void cbcSectorsByRounds(const aes_key_half* half, int rounds, const uint8_t* ivs, const uint8_t* whitening,
                               const uint8_t* in, uint8_t* out, size_t sectors, bool encrypt) {
    switch (rounds) {
        case 10:
            return cbcSectors<10>(half, ivs, whitening, in, out, sectors, encrypt);
        case 12:
            return cbcSectors<12>(half, ivs, whitening, in, out, sectors, encrypt);
        default:
            return cbcSectors<14>(half, ivs, whitening, in, out, sectors, encrypt);
    }
}
