// The SectorProbeWriteFailure decoder (see record_fuzz.h).
#include "tests/fuzz/record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessarine;
    return fuzz_records::decodeAndEncode<SectorProbeWriteFailure>(
        data, size, [](const SectorProbeWriteFailure& record) { record.worker.validate(record.worker.registration); });
}
