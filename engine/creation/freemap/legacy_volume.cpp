/*
 * Gives the readers bounded access to the image: a window of bytes from base to end, reads
 * relative to it, buffers that are wiped on release, and a growing list of extents. A buffer from
 * tvm_legacy_fs_get_data is allocated, filled and, if the read fails, released again in one step.
 * Errors meet in tvm_fs_error, and once one is recorded the read loop and the progress check
 * refuse to go on.
 */
#include "engine/creation/freemap/legacy_volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/memory/secure_wipe.h"

using tessarine::freemap::kMaxBuffer;
using tessarine::freemap::kMaxExtents;
using tessarine::freemap::kMaxReadRequest;

namespace {

// Kept in front of every core buffer so that the whole of it can be wiped.
struct alignas(16) LegacyBufferHeader {
    // Counts the bytes after the header, not the header itself.
    uint64_t length;
};

}  // namespace

extern "C" {

// The first code stays in the volume, while errno and the result carry the newest one, so callers
// that want the cause read volume->error.
int32_t tvm_fs_error(tvm_legacy_volume* volume, int32_t code) {
    if (volume->error == 0) volume->error = static_cast<uint32_t>(code);
    errno = code;
    return code;
}

uint64_t tvm_fs_source_length(const tvm_legacy_volume* volume) {
    return volume->end < volume->base ? 0 : volume->end - volume->base;
}

int32_t tvm_fs_enter_subvolume(tvm_legacy_volume* volume, uint64_t offset, uint64_t length) {
    const uint64_t window = tvm_fs_source_length(volume);
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > window || length > window - offset || length < 2048) return tvm_fs_error(volume, EIO);
    volume->base += offset;
    volume->end = volume->base + length;
    return 0;
}

int32_t tvm_fat_check_progress(tvm_legacy_volume* volume) {
    if (volume->error != 0) {
        errno = static_cast<int>(volume->error);
        return -1;
    }
    if (volume->shouldCancel != nullptr && volume->shouldCancel(volume->context) != 0) {
        tvm_fs_error(volume, ECANCELED);
        return -1;
    }
    return 0;
}

ssize_t tvm_legacy_fs_read_data(tvm_legacy_volume* volume, void* buffer, uint64_t offset, ssize_t count) {
    if (count < 0 || (buffer == nullptr && count != 0)) return tvm_fs_error(volume, EINVAL), -1;
    if (volume->end < volume->base || volume->end - volume->base < offset) return tvm_fs_error(volume, EINVAL), -1;
    if (static_cast<uint64_t>(count) > volume->end - volume->base - offset) return tvm_fs_error(volume, EIO), -1;
    auto* bytes = static_cast<unsigned char*>(buffer);
    const auto wanted = static_cast<uint64_t>(count);
    uint64_t done = 0;
    while (done < wanted) {
        if (tvm_fat_check_progress(volume) != 0) return -1;
        const size_t ask = wanted - done < kMaxReadRequest ? static_cast<size_t>(wanted - done) : kMaxReadRequest;
        size_t got = 0;
        const int32_t answer = volume->read(volume->context, volume->base + offset + done, bytes + done, ask, &got);
        // An interrupted call is repeated from the same position, passing the progress check
        // first, so cancelling still works.
        if (answer == EINTR) continue;
        if (answer != 0) return tvm_fs_error(volume, answer > 0 ? answer : EIO), -1;
        // An answer of no bytes would repeat the loop without end, and a count above the request
        // would push `done` past what was asked for.
        if (got == 0 || got > ask) return tvm_fs_error(volume, EIO), -1;
        done += got;
    }
    return count;
}

void* tvm_fs_allocate(tvm_legacy_volume* volume, uint64_t length) {
    if (length == 0) return tvm_fs_error(volume, EINVAL), nullptr;
    if (length > kMaxBuffer) return tvm_fs_error(volume, ENOBUFS), nullptr;
    void* block = std::calloc(1, sizeof(LegacyBufferHeader) + length);
    if (block == nullptr) return tvm_fs_error(volume, ENOMEM), nullptr;
    auto* header = static_cast<LegacyBufferHeader*>(block);
    header->length = length;
    // Callers get the address after the header, whose 16-byte size keeps the alignment of the
    // block.
    return header + 1;
}

void* tvm_legacy_fs_get_data(tvm_legacy_volume* volume, uint64_t offset, ssize_t length) {
    if (length <= 0) return tvm_fs_error(volume, EINVAL), nullptr;
    void* buffer = tvm_fs_allocate(volume, static_cast<uint64_t>(length));
    if (buffer == nullptr) return nullptr;
    if (tvm_legacy_fs_read_data(volume, buffer, offset, length) != length) {
        tvm_legacy_fs_put_data(buffer);
        return nullptr;
    }
    return buffer;
}

void tvm_legacy_fs_put_data(void* buffer) {
    if (buffer == nullptr) return;
    // Steps back to the header, so only pointers from tvm_fs_allocate may come here.
    auto* header = static_cast<LegacyBufferHeader*>(buffer) - 1;
    secure_wipe(header, sizeof(LegacyBufferHeader) + header->length);
    std::free(header);
}

void tvm_legacy_fs_put_extent_list(tvm_legacy_extent* head) {
    while (head != nullptr) {
        tvm_legacy_extent* next = head->next;
        secure_wipe(head, sizeof(*head));
        std::free(head);
        head = next;
    }
}

int32_t tvm_legacy_extent_list_add(tvm_legacy_volume* volume, tvm_legacy_extent_list* list, uint64_t offset,
                                   uint64_t length) {
    tvm_legacy_extent* tail = list->tail;
    // Merging comes before the limit, so a full list still accepts a touching range. An extent at
    // 4096 of length 4096, followed by one at 8192 of length 4096, becomes one of length 8192.
    if (tail != nullptr && tail->offset + tail->length == offset) {
        tail->length += length;
        return 0;
    }
    if (list->count == kMaxExtents) return tvm_fs_error(volume, ENOBUFS), -1;
    auto* node = static_cast<tvm_legacy_extent*>(std::calloc(1, sizeof(tvm_legacy_extent)));
    if (node == nullptr) return tvm_fs_error(volume, ENOMEM), -1;
    node->offset = offset;
    node->length = length;
    if (tail == nullptr) {
        list->head = node;
    } else {
        tail->next = node;
    }
    list->tail = node;
    ++list->count;
    return 0;
}

}  // extern "C"
