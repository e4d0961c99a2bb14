// A key-block backup file read in place of a container's header (the
// container itself is empty), then the key-slot search with the seeds'
// password, bounded as in header_check.h.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/container/header/qkghost_header.h"
#include "tests/fuzz/header_check.h"
#include "tests/fuzz/memory_channel.h"
#include "tests/fuzz/seed_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::registerCiphers();
    fuzz_seeds::RewindingFile container, backup;
    backup.bytes.assign(data, data + size);
    std::unique_ptr<ITVHeader> header(qkghost::readDBFromKeyBlockBackup(&container, &backup));
    fuzz_seeds::tryPassword(header.get());
    return 0;
}
