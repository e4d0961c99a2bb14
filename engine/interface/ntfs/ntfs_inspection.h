#pragma once

#include <cstdint>

#include "engine/fsdrivers/ntfs/ntfs_open_diagnostic.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::ntfs {

// Mounts the NTFS volume read through `source` strictly read-only and within
// the read-only volume's limits, and fills `record` with what the mount saw.
// The findings are in the record; the result only refuses bad arguments.
TVMTVCResult inspectNTFSVolume(const TVMTVCReadOnlyIO* source, TVMNTFSInspection* record);

}  // namespace tessarine::ntfs
