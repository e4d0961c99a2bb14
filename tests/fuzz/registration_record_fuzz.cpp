// The SectorProbeRegistration decoder (see record_fuzz.h).
#include "tests/fuzz/record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessarine;
    // Runs only on a record that survived the round trip; a PlatformError from validate is an
    // accepted answer.
    return fuzz_records::decodeAndEncode<SectorProbeRegistration>(
        data, size, [](const SectorProbeRegistration& record) { record.validate(ReferenceDate::now(), 0, false); });
}
