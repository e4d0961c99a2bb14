#pragma once

// The reading and bookkeeping core shared by the FAT, exFAT and HFS+ readers
// of the free-space maps. The image is untrusted: every read is bounded by
// the volume window, buffers are bounded and wiped before release, and the
// first error recorded wins.

#include <stdint.h>
#include <sys/types.h>

#include "base/memory/secure_wipe.h"
#include "engine/interface/c/tvm_tvc.h"

#ifdef __cplusplus
extern "C" {
#endif

// A free byte range; nodes are wiped before they are freed.
typedef struct tvm_legacy_extent {
    uint64_t offset;
    uint64_t length;
    struct tvm_legacy_extent* next;
} tvm_legacy_extent;

typedef struct tvm_legacy_volume tvm_legacy_volume;

// The state of one scan, zero-initialised on the builder's stack.
struct tvm_legacy_volume {
    uint64_t base;      // start of the volume window inside the image
    uint64_t end;       // one past the window's end
    uint32_t unitSize;  // allocation unit in bytes
    void* volumeData;   // the reader's copy of its boot sector or header
    void (*describe)(tvm_legacy_volume* volume);
    tvm_legacy_extent* (*freeExtents)(tvm_legacy_volume* volume);
    void (*release)(tvm_legacy_volume* volume);
    void* context;
    TVMTVCReadCallback read;
    int32_t (*shouldCancel)(void* context);
    uint32_t error;  // first error recorded, 0 while none
};

// Records `code` unless an error is already recorded; sets errno; answers `code`.
int32_t tvm_fs_error(tvm_legacy_volume* volume, int32_t code);
uint64_t tvm_fs_source_length(const tvm_legacy_volume* volume);
// Narrows the window to [base + offset, base + offset + length); at least 2048 bytes.
int32_t tvm_fs_enter_subvolume(tvm_legacy_volume* volume, uint64_t offset, uint64_t length);
// 0 to go on; -1 (errno set) once an error is recorded or the caller cancelled.
int32_t tvm_fat_check_progress(tvm_legacy_volume* volume);
// Reads exactly `count` bytes at `offset` (relative to base): count, or -1.
ssize_t tvm_legacy_fs_read_data(tvm_legacy_volume* volume, void* buffer, uint64_t offset, ssize_t count);
// Zero-filled buffer of 1 byte to 64 MiB, or null with the error recorded.
void* tvm_fs_allocate(tvm_legacy_volume* volume, uint64_t length);
void* tvm_legacy_fs_get_data(tvm_legacy_volume* volume, uint64_t offset, ssize_t length);
// Both wipe what they free and accept null.
void tvm_legacy_fs_put_data(void* buffer);
void tvm_legacy_fs_put_extent_list(tvm_legacy_extent* head);

// A list under construction, built in ascending order: a unit that touches
// the last extent extends it. At most 0x100000 extents.
typedef struct tvm_legacy_extent_list {
    tvm_legacy_extent* head;
    tvm_legacy_extent* tail;
    uint64_t count;
} tvm_legacy_extent_list;

// 0, or -1 with 55 (one extent too many) or 12 (no memory) recorded.
int32_t tvm_legacy_extent_list_add(tvm_legacy_volume* volume, tvm_legacy_extent_list* list, uint64_t offset,
                                   uint64_t length);

#ifdef __cplusplus
}
#endif

namespace tessarine::freemap {
inline constexpr uint64_t kMaxExtents = 0x100000;
inline constexpr uint64_t kMaxBuffer = 64u << 20;
inline constexpr size_t kMaxReadRequest = 1u << 20;

// Image bytes held on the stack, wiped when they go out of scope.
template <size_t N>
struct WipedBytes {
    unsigned char bytes[N] = {};
    WipedBytes() = default;
    ~WipedBytes() { secure_wipe(bytes, N); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
};
}  // namespace tessarine::freemap
