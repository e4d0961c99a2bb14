#include "engine/archive/signature_io.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

namespace {
constexpr uint64_t kSearchWindow = 1 << 20;
}

int readSigAtTail(iChannel* channel, EYE_CATCH_BLOCK* destination, uint64_t* tailPosition, uint64_t* fileSize) {
    int64_t size = channel->setPosition(0, 2);
    if (size < static_cast<int64_t>(EYE_CATCH_BLOCK::kSize)) return TVA_NO_TAIL;
    uint8_t tail[EYE_CATCH_BLOCK::kSize];
    uint64_t start = static_cast<uint64_t>(size) - EYE_CATCH_BLOCK::kSize;
    if (channel->readBytesAt(tail, sizeof tail, start) != static_cast<int64_t>(sizeof tail))
        return ENGINE_ERROR(TVA_NO_TAIL);
    uint64_t found = 0;
    EYE_CATCH_BLOCK record;
    if (!findEyeCatchBlock(tail, sizeof tail, &found) || found != 0 || !copySig(&record, tail)) return TVA_BAD_STATE;
    if (destination) *destination = record;
    if (tailPosition) *tailPosition = static_cast<uint64_t>(size) - sigSize(tail);
    if (fileSize) *fileSize = static_cast<uint64_t>(size);
    return TVA_OK;
}

bool readSignature(iChannel* channel, EYE_CATCH_BLOCK* destination, uint64_t* position, bool headOnly,
                   uint64_t* tailPosition) {
    EYE_CATCH_BLOCK own;
    EYE_CATCH_BLOCK* record = destination ? destination : &own;
    if (!headOnly && readSigAtTail(channel, record, tailPosition, nullptr) == TVA_OK) {
        if (position) *position = record->position();
        return true;
    }
    int64_t size = channel->getSize();
    if (size < 0) return false;
    uint64_t start = position ? *position : 0;
    if (start > static_cast<uint64_t>(size)) {
        ENGINE_LOG_ERROR("SizeToRead %" PRIx64 " < position %" PRIx64, static_cast<uint64_t>(size), start);
        return false;
    }
    if (channel->setPosition(static_cast<int64_t>(start), 0) < 0) {
        ENGINE_LOG_ERROR("setPosition return error");
        return false;
    }
    uint64_t amount = std::min<uint64_t>(static_cast<uint64_t>(size) - start, kSearchWindow);
    if (amount == 0) {
        ENGINE_LOG_ERROR("Allocation error size %d ", 0);
        return false;
    }
    // The window is read and searched in pieces that overlap by less than a
    // block: a probe needs no mebibyte buffer, fresh pages for which the
    // system would zero and map on every probe.
    constexpr uint64_t kPiece = 64 * 1024;
    const std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece + EYE_CATCH_BLOCK::kSize]);
    uint64_t pieceStart = 0;  // window offset of piece[0]
    uint64_t held = 0;        // bytes in the piece
    uint64_t taken = 0;       // bytes of the window read
    uint64_t found = 0;       // window offset where the search goes on
    for (;;) {
        const uint64_t want = std::min<uint64_t>(kPiece + EYE_CATCH_BLOCK::kSize - held, amount - taken);
        if (want != 0) {
            const int64_t got = channel->readBytes(piece.get() + held, want);
            if (got != static_cast<int64_t>(want)) {
                ENGINE_LOG_ERROR("readBytes return %" PRIx64 ", maxSize %" PRIx64, static_cast<uint64_t>(got), want);
                return false;
            }
            held += want;
            taken += want;
        }
        uint64_t at = found - pieceStart;
        const EyeCatchSearch result = searchEyeCatchBlock(piece.get(), held, &at);
        found = pieceStart + at;
        if (result == EyeCatchSearch::found) {
            if (!copySig(record, piece.get() + at)) return false;
            break;
        }
        if (result == EyeCatchSearch::rejected || taken == amount) return false;
        const uint64_t kept = held - at;  // bytes from where the search goes on
        std::memmove(piece.get(), piece.get() + at, kept);
        pieceStart = found;
        held = kept;
    }
    if (start + found > UINT32_MAX) return false;  // the position field cannot hold it
    if (position) *position = start + found;
    record->setPosition(static_cast<uint32_t>(start + found));
    return true;
}

int writeSig(cTVArchive& archive, const EYE_CATCH_BLOCK* newSignature) {
    if (archive.readOnly) return ENGINE_ERROR(TVA_WRITE);
    if (newSignature) {
        std::memcpy(archive.signature.bytes, newSignature->bytes, 64);
        archive.signature.setSizeField(newSignature->sizeField());
    }
    uint32_t length = sigSize(archive.signature.bytes);
    if (length != EYE_CATCH_BLOCK::kShortSize) {
        length = EYE_CATCH_BLOCK::kSize;
        archive.signature.setSizeField(EYE_CATCH_BLOCK::kSize);
    }
    // A head that may be torn, or a cut that may be half done, leaves the
    // file for a reader to sort out: nothing more is written or cut until
    // the archive is opened again.
    if (archive.channel->writeBytesAt(archive.signature.bytes, length, archive.signature.position()) !=
        static_cast<int64_t>(length)) {
        archive.updateBroken = true;
        return ENGINE_ERROR(TVA_SHORT_WRITE);
    }
    // The head is on the disk before the truncation drops the tail copy that
    // stood for it.
    uint64_t end = archive.signature.dataStart() + archive.signature.dataSize() + archive.signature.cotSize() +
                   static_cast<uint64_t>(archive.extendedKeyBlock.length());
    if (archive.channel->sync() != 0 || archive.channel->truncate(end) != static_cast<int64_t>(end) ||
        archive.channel->getSize() != static_cast<int64_t>(end) || archive.channel->sync() != 0) {
        archive.updateBroken = true;
        return ENGINE_ERROR(TVA_WRITE);
    }
    return TVA_OK;
}
