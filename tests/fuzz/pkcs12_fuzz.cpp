// PKCS #12: a PFX opened with a fixed password (the seeds use it), taking
// out the private key, its attributes and the certificate. Iteration counts
// come from the file: derivations run until the derivation budget cancels them.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "tests/fuzz/derivation_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::DerivationBudget derivations;
    cPassword password("seed");
    cSecureBytes key, attributes, certificate;
    pkcs12_extract_key(data, size, &attributes, &password, &key, &certificate);
    return 0;
}
