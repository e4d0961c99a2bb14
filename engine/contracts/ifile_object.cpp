/*
 * Supplies shared behaviour of file objects: setters that only record a value, a size query built
 * on seek, and a detached read that is offered only when dataRun yields a run.
 */
#include "engine/contracts/ifile_object.h"

#include "engine/contracts/sector_run_read.h"

int32_t iFileObject::setAttributes(uint32_t value) {
    attributes = value;
    return 0;
}

int32_t iFileObject::setCreationTime(uint64_t ticks) {
    creationTime = ticks;
    return 0;
}

int32_t iFileObject::setLastAccessTime(uint64_t ticks) {
    lastAccessTime = ticks;
    return 0;
}

int32_t iFileObject::setLastWriteTime(uint64_t ticks) {
    lastWriteTime = ticks;
    return 0;
}

std::unique_ptr<iDetachedReadWork> iFileObject::detachReadWork(uint32_t) { return nullptr; }

void iFileObject::adoptReadWork(std::unique_ptr<iDetachedReadWork>) {}

std::unique_ptr<iDetachedReadWork> iFileObject::detachRead(uint32_t length) {
    if (std::optional<DataRun> run = dataRun(length)) return std::make_unique<cSectorRunRead>(*run);
    return nullptr;
}

std::optional<iFileObject::DataRun> iFileObject::dataRun(uint32_t) { return std::nullopt; }

// Finds the size by seeking to the end and back: at position 40 of 100 bytes it moves to 100,
// returns to 40 and answers 100. A refused end seek gives 0.
uint64_t iFileObject::getSize(uint64_t* position) {
    int64_t here = seek(0, kSeekCurrent);
    int64_t size = seek(0, kSeekEnd);
    if (here >= 0) seek(here, kSeekSet);
    // A refused seek reports 0 rather than a wrapped -1.
    if (position) *position = here < 0 ? 0 : static_cast<uint64_t>(here);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

bool iFileObject::isEndOfFile() {
    uint64_t position = 0;
    return getSize(&position) == position;
}

// Null arguments are skipped. The first setter to fail stops the rest, but values set before it
// stay changed.
bool iFileObject::setInfo(const uint32_t* newAttributes, const uint64_t* creation, const uint64_t* access,
                          const uint64_t* write) {
    int32_t status = 0;
    if (newAttributes) status = setAttributes(*newAttributes);
    if (status == 0 && creation) status = setCreationTime(*creation);
    if (status == 0 && access) status = setLastAccessTime(*access);
    if (status == 0 && write) status = setLastWriteTime(*write);
    return status == 0;
}
