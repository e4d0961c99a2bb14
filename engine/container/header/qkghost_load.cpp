/*
 * Reads a header image from a container or a key-block backup into a byte vector and builds a
 * QKGHOST_Header on it. A backup is first tried in its own file shape and then, on the same
 * channel, as a container. Either reader opens and closes the channel itself, and the container
 * becomes the header's channel even when the bytes came from the backup.
 */
#include <cstring>
#include <new>
#include <vector>

#include "engine/container/engine_status.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/engine_log.h"

namespace qkghost {

namespace {

// The length word and the repeated first 512 bytes: an image of 4096 bytes makes a backup of 4612.
constexpr uint64_t kBackupExtraBytes = 4 + 512;

// A key-block backup file: u32 L, L image bytes, the first 512 again.
bool readBackup(iChannel* backup, std::vector<uint8_t>* image) {
    if (!backup->open(kOpenForReading)) return false;
    uint8_t word[4];
    bool ok = false;
    if (backup->readBytes(word, 4) != 4) {
        ENGINE_LOG_ERROR("Error in reading channel!");
    } else if (const uint32_t length = get32(word); length > kImageBytes) {
        ENGINE_LOG_ERROR("Error! Block size too large!");
    } else if (length == 0) {
        ENGINE_LOG_ERROR("Error! Block size is zero!");
    } else {
        image->resize(length);
        if (backup->readBytes(image->data(), length) != int64_t(length))
            ENGINE_LOG_ERROR("Error in reading channel!");
        else
            ok = backup->getSize() == int64_t(length + kBackupExtraBytes);
    }
    backup->close();
    return ok;
}

// The header as a container holds it: the first block, and the tail behind
// the data region (plain) or at the end of the file (encrypted).
bool readContainer(iChannel* channel, std::vector<uint8_t>* image) {
    if (!channel->open(kOpenForReading)) return false;
    image->assign(kFirstBlockBytes, 0);
    bool ok = channel->readBytesAt(image->data(), kFirstBlockBytes, 0) == int64_t(kFirstBlockBytes);
    const int64_t fileSize = channel->getSize();
    ok = ok && fileSize >= 0;
    const uint64_t size = ok ? uint64_t(fileSize) : 0;
    uint64_t tail = 0;
    uint64_t tailOffset = 0;
    if (ok && hasSignature(image->data())) {
        const uint8_t* fixed = image->data();
        const uint16_t version = imageVersion(fixed);
        // Version 4 passes only with 3 in the iterations field, the value initHeader writes for
        // it.
        ok = version == 5 || (version == 4 && get32(fixed + kIterationsOffset) == 3);
        const uint64_t offset = get64(fixed + kDataOffsetOffset);
        const uint64_t end = offset + get64(fixed + kDataSizeOffset);
        // A wrapped sum, or a data region that reaches the end of the file, leaves tail at 0, and
        // the first block alone is the image.
        if (ok && end >= offset && size > end) {
            tail = size - end < kMaxTailBytes ? size - end : kMaxTailBytes;
            tailOffset = end;
        }
    } else if (ok && size > kFirstBlockBytes) {
        // Without a signature the data region's end is unknown, so the last bytes are taken, never
        // the first block: a file 100 bytes longer than that block gives a 100-byte tail right
        // behind it.
        tail = size - kFirstBlockBytes < kMaxTailBytes ? size - kFirstBlockBytes : kMaxTailBytes;
        tailOffset = size - tail;
    }
    if (ok && tail) {
        image->resize(kFirstBlockBytes + tail);
        ok = channel->readBytesAt(image->data() + kFirstBlockBytes, tail, tailOffset) == int64_t(tail);
    }
    channel->close();
    return ok;
}

}  // namespace

ITVHeader* createHeader() { return new (std::nothrow) QKGHOST_Header(); }

ITVHeader* readDBFromKeyBlockBackup(iChannel* container, iChannel* backup) {
    std::vector<uint8_t> image;
    bool read = backup && readBackup(backup, &image);
    if (!read) {
        // When a backup is given the container is not read, even if the backup holds no header.
        iChannel* source = backup ? backup : container;
        read = source && readContainer(source, &image);
    }
    if (!read) return nullptr;
    return new (std::nothrow) QKGHOST_Header(container, image.data(), image.size());
}

int probe(iChannel* channel, TVVolumeInfo* info) {
    ITVHeader* header = readDBFromKeyBlockBackup(channel, nullptr);
    if (!header) return TV_NOT_RECOGNISED;
    int result = TV_NOT_RECOGNISED;
    if (!header->isHeaderDamaged()) {
        header->getVolumeInfo(info);
        result = TV_OK;
    }
    delete header;
    return result;
}

}  // namespace qkghost
