// Why an NTFS journal forbids writing, from the two restart pages of $LogFile.

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/ntfs/ntfs_restart_page.h"

using tessarine::ntfs::parseRestartPage;

namespace {
constexpr size_t kMostJournalBytes = 131072;
}

// Both pages must parse, agree on their size and show version 2.0. Two unclean pages give 1, two
// clean ones 2, and a mixed pair 0, because it supports neither reason.
int32_t tvm_tvc_ntfs_restart_reason(const uint8_t* buffer, size_t length) {
    if (!buffer || length > kMostJournalBytes) return 0;
    try {
        const auto first = parseRestartPage(buffer, length);
        if (!first || length < first->systemPageSize) return 0;
        const size_t pageSize = first->systemPageSize;
        // The second page starts one page size in, at 4096 for 4096-byte pages. The length check
        // above keeps the remainder from wrapping.
        const auto second = parseRestartPage(buffer + pageSize, length - pageSize);
        if (!second || second->systemPageSize != pageSize) return 0;
        for (const auto& page : {*first, *second}) {
            if (page.majorVersion != 2 || page.minorVersion != 0) return 0;
        }
        if (!first->clean && !second->clean) return 1;
        if (first->clean && second->clean) return 2;
        // The pages disagree.
        return 0;
    } catch (...) {
        // The parser allocates its copy, and a failure there must not cross the C interface.
        return 0;
    }
}
