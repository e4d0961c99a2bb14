// A TVA archive opened read-only with the seeds' password, then its file
// system walked: every directory listed (bounded in depth and count) and
// every file read to its end. A password packet's iterated S2K count comes
// from the file (up to 65 MB hashed per packet, by the OpenPGP format): the
// derivation runs until the derivation budget cancels it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/contracts/ifile_system.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/archive_walk.h"
#include "tests/fuzz/derivation_budget.h"
#include "tests/fuzz/seed_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::registerCiphers();
    fuzz_seeds::DerivationBudget derivations;
    archive_test::cMemoryFile file;
    file.bytes.assign(data, data + size);
    cTVArchiveStorage store(nullptr);
    store.attachChannel(&file);
    if (store.openStorage(fuzz_seeds::kPassword, nullptr, 1, nullptr, 0, nullptr) == 0 && store.fileSystem) {
        fuzz_seeds::walkArchive(*store.fileSystem, fuzz_seeds::ArchiveWalkLimits{});
    }
    return 0;
}
