// The SectorProbeRegistry::ReaderOrigin decoder (see record_fuzz.h).
#include "tests/fuzz/record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessarine;
    // decodeAndEncode runs this check last, after the round trip has matched, and catches a
    // PlatformError thrown from it.
    return fuzz_records::decodeAndEncode<SectorProbeRegistry::ReaderOrigin>(
        data, size,
        [](const SectorProbeRegistry::ReaderOrigin& record) { record.record.validate(ReferenceDate::now(), 0, true); });
}
