// The legacy TVC header (sector and key record): the probe, the header read
// and the slot search with the seeds' password.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/container/legacy/qksha_header.h"
#include "tests/fuzz/header_check.h"
#include "tests/fuzz/memory_channel.h"
#include "tests/fuzz/seed_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::registerCiphers();
    fuzz_seeds::RewindingFile file;
    file.bytes.assign(data, data + size);
    TVVolumeInfo info{};
    if (qksha::describe_header(&file, &info) == 0) extent_list_free(info.extents);
    std::unique_ptr<ITVHeader> header(qksha::open_header(&file, nullptr));
    fuzz_seeds::tryPassword(header.get());
    return 0;
}
