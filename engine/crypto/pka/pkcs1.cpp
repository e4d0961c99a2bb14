#include "engine/crypto/pka/pkcs1.h"

#include <cstring>

#include "engine/crypto/ciphers/random_fill.h"

int pkcs1_v15_pad(int random, uint8_t* block, int32_t blockLength, const uint8_t* data, int32_t dataLength) {
    if (dataLength < 0 || blockLength < 11 || dataLength > blockLength - 10) return 56;
    // A signature block carries at least eight FF bytes, as its verification
    // requires. (The random block keeps the k-10 inputs that stored key slots use.)
    if (!random && dataLength > blockLength - 11) return 56;
    const int32_t padding = blockLength - dataLength - 3;
    block[0] = 0x00;
    block[1] = random ? 0x02 : 0x01;
    uint8_t* fill = block + 2;
    if (random) {
        random_fill(fill, padding);
        for (int32_t i = 0; i < padding; ++i)
            if (fill[i] == 0) fill[i] = 0x01;
    } else {
        std::memset(fill, 0xFF, static_cast<size_t>(padding));
    }
    block[2 + padding] = 0x00;
    if (dataLength > 0) std::memmove(block + 3 + padding, data, static_cast<size_t>(dataLength));
    return 0;
}

int pkcs1_v15_unpad(int decrypting, const uint8_t* block, int32_t blockLength, const uint8_t** data,
                    int32_t* dataLength) {
    if (!block || blockLength < 3 || block[0] != 0) return 39;
    const uint8_t type = block[1];
    if (type == 2 ? !decrypting : (type != 1 || decrypting)) return 39;
    // The separator is looked for from offset 2 up to max(length, 4) - 2.
    const int32_t last = (blockLength > 4 ? blockLength : 4) - 2;
    for (int32_t i = 2; i <= last && i < blockLength; ++i) {
        if (block[i] == 0x00) {
            *data = block + i + 1;
            *dataLength = blockLength - i - 1;
            return 0;
        }
        if (type == 1 && block[i] != 0xFF) return 39;
    }
    return 39;
}
