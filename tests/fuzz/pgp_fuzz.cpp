// OpenPGP keyrings and packets: the packet walk, key ids and public keys of
// every key packet, the key searches by id, session-key packets and S2K
// specifiers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/crypto/pgp/pgp_key_node.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/crypto/pgp/pgp_session_key.h"

namespace {

// Looks at every packet; remembers the id of the last key it could read.
class cEveryPacket final : public cPacket {
public:
    int onPacket() override {
        switch (tag) {
            case pgpTagPublicKey:
            case pgpTagPublicSubkey:
            case pgpTagSecretKey:
            case pgpTagSecretSubkey: {
                if (pgp_public_key_id(body, bodyLength, keyId) == pgpOk) haveKeyId = true;
                cPKA* key = nullptr;
                if (pgp_load_public_key(&key, body, bodyLength) == pgpOk) pka_release(key);
                break;
            }
            case pgpTagPkesk: {
                int32_t mpiLength = 0;
                pgp_check_pkesk(body, bodyLength, &mpiLength);
                const uint8_t* id = nullptr;
                const uint8_t* mpis = nullptr;
                uint8_t algorithm = 0;
                pgp_parse_pkesk_packet(&id, &algorithm, &mpis, &mpiLength, body, bodyLength);
                break;
            }
            case pgpTagSkesk:
                if (bodyLength > 2) {
                    pgp_s2k s2k;
                    pgp_parse_s2k(&s2k, body + 2, bodyLength - 2);
                }
                break;
            default:
                break;
        }
        return 0;
    }

    uint8_t keyId[8] = {};
    bool haveKeyId = false;
};

void search(const uint8_t* wanted, const uint8_t* data, int32_t length) {
    for (int secret = 0; secret < 2; ++secret) {
        pgp_key_node node;
        pgp_key_node_init(&node);
        pgp_key_node* subkey = nullptr;
        pgp_find_key_node(&node, wanted, data, length, secret, &subkey);
        pgp_key_node_free(&node);
    }
    pgp_found_key found;
    std::memset(&found, 0, sizeof found);
    pgp_FindKeyByID(&found, wanted, data, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    const auto length = static_cast<int32_t>(size);

    cEveryPacket walker;
    walker.parse(data, length);

    // A search for a key the keyring holds reaches the packets behind it.
    uint8_t wanted[8] = {};
    if (walker.haveKeyId) std::memcpy(wanted, walker.keyId, sizeof wanted);
    search(wanted, data, length);

    const uint8_t* key = nullptr;
    int32_t keyLength = 0;
    uint8_t algorithm = 0;
    pgp_decode_session_key(&key, &keyLength, &algorithm, data, length);
    return 0;
}
