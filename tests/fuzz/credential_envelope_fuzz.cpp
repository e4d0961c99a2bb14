// The credential envelope's decoders under every expected kind and
// permission. Whatever a decoder accepts, the encoder of its kind must write
// again byte for byte: encode(decode(x)) == x.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/errors/platform_error.h"
#include "registry/credential_envelope.h"

namespace {

namespace envelope = tessarine::SectorProbeCredentialEnvelope;
using Fields = envelope::Fields;

// Returns a view into the backup held by fields, not a copy, so it must not outlive the decoder's
// callback.
std::optional<std::span<const uint8_t>> backupOf(const Fields& fields) {
    if (!fields.headerBackup) return std::nullopt;
    return std::span<const uint8_t>(*fields.headerBackup);
}

// Sizes are compared first, so std::equal never reads past the input. The abort is not an
// exception, so attempt cannot swallow a mismatch.
void expectSame(const std::vector<uint8_t>& encoded, std::span<const uint8_t> input) {
    if (encoded.size() != input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin())) abort();
}

// A PlatformError counts as a refusal of the input; an exception of another type escapes and ends
// the run.
template <class Call>
void attempt(Call call) {
    try {
        call();
    } catch (const tessarine::PlatformError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    for (int expected : {3, 4}) {
        for (bool permit : {false, true}) {
            attempt([&] {
                envelope::decode(input, expected, permit, [&](const Fields& fields) {
                    // The encoder is chosen by the kind in byte 6 of the input, not by the
                    // expected kind: 6 goes to the certificate encoder, the rest to the plain one.
                    if (input[6] == 6)
                        expectSame(envelope::encodeCertificateCredentials(fields.password, fields.keyFiles,
                                                                          fields.privateKeys, backupOf(fields)),
                                   input);
                    else
                        expectSame(envelope::encodeCredentials(fields.password, fields.keyFiles, backupOf(fields)),
                                   input);
                    return true;
                });
            });
        }
    }
    // Kind 5, which only the direct parser takes.
    attempt([&] {
        envelope::decodeLegacyLayout(input, 5, [&](const Fields& fields) {
            if (fields.hiddenFactors.empty() || !fields.privateKeys.empty() || fields.headerBackup) abort();
            return 0;
        });
    });
    // Of the inputs this check accepts, those of at least 8 bytes must carry kind 3 or 6: a 4 in
    // byte 6 aborts. The size test comes before the indexing.
    if (envelope::isValidFileCredential(input) && input.size() >= 8 && input[6] != 3 && input[6] != 6) abort();
    return 0;
}
