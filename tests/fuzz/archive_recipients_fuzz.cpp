// An archive's key block read by a recipient: the session-key search walks
// the block's packets and decrypts public-key packets with the private key
// that the host's key store hands over, a PKCS #12 file or an OpenPGP secret
// keyring, both taken from the input. Iteration counts come from the key
// files: the derivation budget cancels large ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/archive/tva_key.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "tests/fuzz/derivation_budget.h"
#include "tests/fuzz/seed_inputs.h"

namespace {

constexpr char kPkcs12Password[] = "seed";
constexpr char kOpenPgpPassphrase[] = "fixture pass";

class KeyStore final : public iUserQuery {
public:
    KeyStore(int form, const uint8_t* key, int32_t length) : form_(form), key_(key), length_(length) {}

    int findKey(const uint8_t*, int32_t, bool wantPrivate, cSecureBytes& keyData, int& form, std::string&) override {
        if (!wantPrivate || !keyData.assign(key_, length_)) return 0;
        form = form_;
        return 1;
    }

private:
    int form_;
    const uint8_t* key_;
    int32_t length_;
};

}  // namespace

// Input: the key's form (odd: PKCS #12, else OpenPGP), its length (u16
// little-endian), the key file, then the key block's packets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool pkcs12 = data[0] % 2;
    const size_t keyLength = size_t(data[1]) | size_t(data[2]) << 8;
    if (keyLength == 0 || size - 3 < keyLength) return 0;
    fuzz_seeds::registerCiphers();
    fuzz_seeds::DerivationBudget derivations;
    KeyStore store(pkcs12 ? tvaKeyPkcs12 : tvaKeyOpenPgp, data + 3, int32_t(keyLength));
    const uint8_t* block = data + 3 + keyLength;
    const int32_t blockLength = int32_t(size - 3 - keyLength);
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes sessionKey;
    const int rc = extractSessionKey(&store, &cipher, block, blockLength, pkcs12 ? kPkcs12Password : kOpenPgpPassphrase,
                                     nullptr, &algorithm, &sessionKey, false, false, nullptr, nullptr);
    if (rc == 0) symalg_release(cipher);
    return 0;
}
