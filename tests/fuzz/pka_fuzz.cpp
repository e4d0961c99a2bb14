// Public-key records from the bytes that carry them: OpenPGP MPI areas and
// the DER of SubjectPublicKeyInfo and PrivateKeyInfo keys. A key that loads
// is exported again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/crypto/pka/pka.h"

namespace {

// PickValueInArray draws from this table, so the algorithm handed to the pka calls is one of these
// values and no input is spent on ids outside it.
constexpr uint32_t kAlgorithms[] = {pkaRsa, pkaRsaEncryptOnly, pkaRsaSignOnly, pkaElgamalEncryptOnly,
                                    pkaDsa, pkaElgamal};

// ConsumeEnum draws from 0 up to kMaxValue, so a new source needs kMaxValue moved to it, or it is
// not reached.
enum class Source { publicMpis, privateMpis, publicDer, privateDer, kMaxValue = privateDer };

int32_t length32(const std::vector<uint8_t>& bytes) { return static_cast<int32_t>(bytes.size()); }

// Sizes the export, then writes it.
void exportWith(cPKA* key, int (cPKA::*exporter)(uint8_t*, int32_t*)) {
    // The null buffer asks for the length alone. The upper bound keeps the allocation for one
    // export below 1 MiB.
    int32_t length = 0;
    if ((key->*exporter)(nullptr, &length) == 1 && length > 0 && length < (1 << 20)) {
        std::vector<uint8_t> out(static_cast<size_t>(length));
        (key->*exporter)(out.data(), &length);
    }
}

void exportKey(cPKA* key) {
    exportWith(key, &cPKA::exportKeyDer);
    exportWith(key, &cPKA::exportKey);
    exportWith(key, &cPKA::exportSshKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes integers from the end of the input and byte vectors from its front.
    // Reordering these draws changes what every stored input means.
    const Source source = input.ConsumeEnum<Source>();
    const uint32_t algorithm = input.PickValueInArray(kAlgorithms);
    // At most 65535 bytes, and fewer when the input runs out; second then gets whatever is left,
    // possibly nothing.
    const std::vector<uint8_t> first = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint16_t>());
    const std::vector<uint8_t> second = input.ConsumeRemainingBytes<uint8_t>();

    cPKA* key = nullptr;
    switch (source) {
        case Source::publicMpis:
            pka_create_public_from_mpis(&key, algorithm, second.data(), length32(second));
            break;
        case Source::privateMpis:
            pka_create_private_from_mpis(&key, algorithm, first.data(), length32(first), second.data(),
                                         length32(second));
            break;
        case Source::publicDer:
        case Source::privateDer: {
            // The first part is the AlgorithmIdentifier's parameters element.
            asn1_element params;
            asn1_element_init(&params);
            // Key creation follows whatever this parse returned, so params has to be initialised
            // before it.
            asn1_parse_element(&params, first.data(), first.size(), nullptr, nullptr, -1);
            if (source == Source::publicDer)
                pka_create_public(&key, algorithm, &params, second.data(), length32(second));
            else
                pka_create_private(&key, algorithm, &params, second.data(), length32(second));
            break;
        }
    }
    if (key) {
        exportKey(key);
        pka_release(key);
    }
    return 0;
}
