#pragma once

#include <cstdint>

// Result codes of the archive layers (0 is success). Some steps also answer
// the cryptographic library's codes, and 1 for a buffer that is too small.
enum TVAResult : int {
    TVA_OK = 0,
    TVA_SMALL_BUFFER = 1,
    TVA_STOPPED = 0x20001,
    TVA_UNIT_FOUND = 0x20002,
    TVA_CROSSLINK_REFUSED = 0x20003,
    TVA_BAD_STATE = 0x20004,  // also: damaged structure read from the archive
    TVA_NO_MEMORY = 0x20006,
    TVA_NOT_FOUND = 0x20007,
    TVA_EXISTS = 0x20008,
    TVA_IS_DIRECTORY = 0x20009,
    TVA_INVALID_NAME = 0x2000A,
    TVA_BLOCK_FULL = 0x2000B,
    TVA_NOT_CACHED = 0x2000C,
    TVA_V1_OFFSET = 0x2000D,
    TVA_ZLIB_OTHER = 0x2000E,
    TVA_INCONSISTENT = 0x2000F,
    TVA_V2_HEADER = 0x20010,
    TVA_DIRECTORY_UNREADABLE = 0x20011,
    TVA_READ = 0x20013,
    TVA_SHORT_WRITE = 0x20014,
    TVA_READ_ONLY = 0x20018,
    // 0x20018 also answers these refusals; the names say which one a site means.
    TVA_DATA_WOULD_GROW = TVA_READ_ONLY,       // a tail package would grow the data area
    TVA_TOO_MANY_VISITS = TVA_READ_ONLY,       // compaction visited more units than clusters
    TVA_UNIT_DOES_NOT_FIT = TVA_READ_ONLY,     // a unit's first cluster does not fit the segment before it
    TVA_CLUSTER_OUT_OF_RANGE = TVA_READ_ONLY,  // a cluster beyond the table, or a chain longer than it
    TVA_KEY_BLOCK_NOT_STORED = TVA_READ_ONLY,  // storing or checking a changed key block failed
    TVA_ENCRYPT = 0x20019,
    TVA_DECRYPT = 0x2001A,
    TVA_NOT_WRITABLE = 0x2001D,
    TVA_WRITE = 0x2001E,
    TVA_NO_TAIL = 0x2001F,
    TVA_NO_FREE_CLUSTER = 0x20020,
};

// The largest cluster: file data or directory units of one cluster.
inline constexpr uint32_t kTvaMaxClusterBytes = 524288;
