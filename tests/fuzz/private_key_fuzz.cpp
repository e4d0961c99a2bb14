// Key sources a password record names, as the key-slot search reads them:
// the private-key ring's lookup (PKCS #12 opened with the record's text, then
// PKCS #8, then an OpenPGP secret key unlocked with the text), the public key
// of a certificate or OpenPGP key, and the input as a key file mixed into the
// password's salt. Each input is tried with the two passwords the seeds use;
// the derivation budget cancels the large iteration counts of PKCS #12 and S2K.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/public_key_slot.h"
#include "engine/container/keymaterial/keyfile_material.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/pka/pka.h"
#include "tests/fuzz/derivation_budget.h"
#include "tests/fuzz/memory_channel.h"

namespace {

// The PKCS #12 seeds' password and the OpenPGP fixtures' passphrase.
constexpr const char* kPasswords[] = {"seed", "fixture pass"};
constexpr int32_t kSha256 = 128;

void tryRing(const char* text, iChannel* source) {
    TVPasswordRecord record{};
    std::strncpy(record.text, text, sizeof record.text - 1);
    record.textLength = std::strlen(record.text);
    iChannel* sources[] = {source};
    record.privateKeys = sources;
    record.privateKeyCount = 1;
    qkghost::PrivateKeyRing ring(&record);
    // An unknown fingerprint: the source is read, parsed and opened, then
    // its key compared (a second lookup is answered by the ring's cache).
    const uint8_t fingerprint[qkghost::kFingerprintBytes] = {};
    ring.find(fingerprint);
    ring.find(fingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::DerivationBudget derivations;
    fuzz_seeds::RewindingFile source;
    source.bytes.assign(data, data + size);
    for (const char* text : kPasswords) tryRing(text, &source);

    cPKA* key = nullptr;
    if (qkghost::loadPublicKey(&key, data, size) == 0 && key) {
        uint8_t fingerprint[qkghost::kFingerprintBytes];
        qkghost::publicKeyFingerprint(key, fingerprint);
    }
    if (key) pka_release(key);

    iChannel* keyFiles[] = {&source};
    const uint8_t salt[64] = {1, 2, 3};
    cSecureBytes material;
    keyfile_material(&material, keyFiles, 1, kSha256, salt, sizeof salt);
    return 0;
}
