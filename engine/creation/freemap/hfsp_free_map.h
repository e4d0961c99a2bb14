#pragma once

// The HFS+ and HFSX reader of the free-space maps, also for a volume inside
// an HFS wrapper: the allocation file (found through its fork and the
// extents B-tree) turned into free extents, checked against the header's
// free count and against the blocks of the allocation and extents files.

#include "engine/creation/freemap/legacy_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

// The reader's initializer: 0, or a code (also recorded).
int32_t tvm_legacy_hfsp_init_volume(tvm_legacy_volume* volume);
// Validates the wrapper (entering the embedded volume) and the volume header; installs the scan.
int32_t tvm_legacy_hfsp_check_volume_header(tvm_legacy_volume* volume);
tvm_legacy_extent* tvm_legacy_hfsp_get_free_space(tvm_legacy_volume* volume);
void tvm_legacy_hfsp_free_volume(tvm_legacy_volume* volume);

// The byte ranges (relative to the volume) of the data fork of file 3 (the
// extents file) or 6 (the allocation file), overflow records included; null
// with errno and the error set.
tvm_legacy_extent* tvm_legacy_hfsp_build_extent_list(tvm_legacy_volume* volume, uint32_t fileId, uint8_t forkType,
                                                     const unsigned char* forkData);
// Appends the overflow extents of a fork from the extents B-tree, from
// `firstBlock` until the fork holds `blockTotal` blocks; 0 or a code.
int32_t tvm_legacy_hfsp_extents_tree(tvm_legacy_volume* volume, uint32_t fileId, uint8_t forkType, uint32_t firstBlock,
                                     uint32_t blockTotal, tvm_legacy_extent_list* list);

// A B-tree file: its extents (relative to the volume) and logical size.
typedef struct tvm_legacy_hfsp_btree {
    tvm_legacy_volume* volume;
    const tvm_legacy_extent* extents;
    uint64_t fileSize;
} tvm_legacy_hfsp_btree;

// Walks the leaf records whose key equals the search key, in key order. The
// comparison orders a 12-byte record key against the search key (negative,
// 0, positive); the handler gets each equal record; 0 or a code.
typedef struct tvm_legacy_hfsp_btree_callbacks {
    int (*compare)(const unsigned char* key, void* context);
    int32_t (*record)(const unsigned char* node, uint32_t offset, uint32_t length, void* context);
    void* context;
} tvm_legacy_hfsp_btree_callbacks;
int32_t tvm_legacy_hfsp_iterate_btree(const tvm_legacy_hfsp_btree* tree,
                                      const tvm_legacy_hfsp_btree_callbacks* callbacks);

// Reads a file along its extents in chunks of at most 1 MiB and hands each
// chunk with its byte position in the file to the handler, which answers 0
// to go on, TVM_LEGACY_HFSP_ENOUGH_READ to end the reading with success, or a code;
// 0 or a code.
enum { TVM_LEGACY_HFSP_ENOUGH_READ = -1 };
typedef int32_t (*tvm_legacy_hfsp_chunk_handler)(const unsigned char* bytes, uint64_t count, uint64_t position,
                                                 void* context);
int32_t tvm_legacy_hfsp_iterate_extent_list(tvm_legacy_volume* volume, const tvm_legacy_extent* list,
                                            tvm_legacy_hfsp_chunk_handler handler, void* context);
// The bitmap handler of the free-space scan.
int32_t tvm_legacy_hfsp_process_bitmap(const unsigned char* bytes, uint64_t count, uint64_t position, void* context);

#ifdef __cplusplus
}
#endif
