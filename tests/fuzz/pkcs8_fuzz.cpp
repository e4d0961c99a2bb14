// PKCS #8 PrivateKeyInfo: the decoder, then the private key it names.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    // The entry pointer is tested before it is read through; an entry without a public-key
    // algorithm stops here.
    if (pkcs8_decode_private_key_info(&info, data, size, nullptr, nullptr) == 0 && info.algorithm.entry &&
        info.algorithm.entry->algorithm.public_key_id != kOidNoAlgorithm) {
        cPKA* key = nullptr;
        if (pka_create_private(&key, info.algorithm.entry->algorithm.public_key_id, &info.algorithm.params,
                               info.private_key.content, static_cast<int32_t>(info.private_key.length)) == 0)
            pka_release(key);
    }
    // Reached after a failed decode as well, which is why info is initialised before decoding.
    pkcs8_private_key_info_free(&info);
    return 0;
}
