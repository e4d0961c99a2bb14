// The current TVC header over a container image: the generator probe, the
// header read and the key-slot search with the seeds' password. Large
// iteration counts from the image run until the derivation budget cancels
// them (header_check.h).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/container/header/qkghost_header.h"
#include "engine/container/header/slot_keys.h"
#include "engine/container/volume/key_generator.h"
#include "tests/fuzz/header_check.h"
#include "tests/fuzz/memory_channel.h"
#include "tests/fuzz/seed_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::registerCiphers();
    fuzz_seeds::RewindingFile file;
    file.bytes.assign(data, data + size);
    uint32_t kind = 0;
    bool damaged = false;
    TVGetKeyGenerator(&file, &kind, &damaged);
    TVVolumeInfo info{};
    if (qkghost::probe(&file, &info) == 0) extent_list_free(info.extents);
    std::unique_ptr<ITVHeader> header(TVOpenHeader(&file, nullptr));
    fuzz_seeds::tryPassword(header.get());
    return 0;
}
