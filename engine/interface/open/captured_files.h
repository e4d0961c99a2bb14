#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/open/bridge_channel.h"

namespace tessarine::bridge {

class OpenProgress;

// Key files, private keys or a header backup pinned for one open: a read-only
// channel over a close-on-exec duplicate of each descriptor and the file's
// status when it was captured. The duplicates close when the set goes.
struct CapturedFiles {
    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<struct stat> snapshots;
    std::vector<iChannel*> pointers;  // the list handed to the engine

    iChannel** list() noexcept { return pointers.empty() ? nullptr : pointers.data(); }
    uint32_t count() const noexcept { return static_cast<uint32_t>(pointers.size()); }
};

TVMTVCResult captureDescriptors(CapturedFiles& set, const int32_t* descriptors, size_t count, OpenProgress* progress);
// At most 16 keys of 1 byte to 4 MiB each, 16 MiB together.
TVMTVCResult capturePrivateKeys(CapturedFiles& set, const int32_t* descriptors, size_t count, OpenProgress* progress);
// Each captured file is still the one captured, and no read of it failed.
TVMTVCResult verifyCapturedDescriptors(const CapturedFiles& set);

}  // namespace tessarine::bridge
