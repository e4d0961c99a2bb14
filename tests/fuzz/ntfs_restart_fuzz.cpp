// The two restart pages at the start of an NTFS $LogFile: the page parser
// (offsets, lengths and the update-sequence fixups are all from the input)
// and the reason the journal gives for refusing writes.
#include <cstddef>
#include <cstdint>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/ntfs/ntfs_restart_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessarine::ntfs::parseRestartPage(data, size);
    tvm_tvc_ntfs_restart_reason(data, size);
    return 0;
}
