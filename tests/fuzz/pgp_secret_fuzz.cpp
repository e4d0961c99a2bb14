// OpenPGP secret keys and the session keys encrypted to them: every secret-key
// packet of the input is split and unlocked with the seeds' passphrase, and
// every public-key encrypted session-key packet is decrypted with the input
// itself as the secret keyring. The seeds are a re-protected fixture keyring
// followed by a message encrypted to it. The S2K count comes from the input:
// the derivation budget cancels large ones.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_secret_key.h"
#include "engine/crypto/pgp/pgp_session_key.h"
#include "tests/fuzz/derivation_budget.h"

namespace {

constexpr char kPassphrase[] = "fixture pass";

class cSecretPackets final : public cPacket {
public:
    cSecretPackets(const uint8_t* keyring, int32_t keyringLength) : keyring_(keyring), keyringLength_(keyringLength) {}

    int onPacket() override {
        if (tag == pgpTagSecretKey || tag == pgpTagSecretSubkey) {
            pgp_secret_key_parts parts;
            pgp_parse_secret_key(&parts, body, bodyLength);
            cPKA* key = nullptr;
            if (pgp_unlock_secret_key(&key, body, bodyLength, kPassphrase) == pgpOk) pka_release(key);
        } else if (tag == pgpTagPkesk) {
            uint8_t algorithm = 0;
            uint8_t sessionKey[64];
            int32_t capacity = sizeof sessionKey;
            pgp_pkesk_decrypt(&algorithm, sessionKey, &capacity, body, bodyLength, keyring_, keyringLength_,
                              kPassphrase);
        }
        return 0;
    }

private:
    const uint8_t* keyring_;
    int32_t keyringLength_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    fuzz_seeds::DerivationBudget derivations;
    cSecretPackets packets(data, static_cast<int32_t>(size));
    packets.parse(data, static_cast<int32_t>(size));
    return 0;
}
