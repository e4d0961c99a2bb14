// The SectorProbeBlockIdentity decoder (see record_fuzz.h).
#include "registry/sector_probe_registry.h"
#include "tests/fuzz/record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessarine;
    // The lambda drops the verdict of isValidBSDName: a name it rejects is no failure here, only a
    // fault inside the check is.
    return fuzz_records::decodeAndEncode<SectorProbeBlockIdentity>(
        data, size,
        [](const SectorProbeBlockIdentity& record) { SectorProbeRegistry::isValidBSDName(record.bsdName); });
}
