/*
 * Serves reads and writes from a caller's memory block through one shared cursor, and keeps the
 * file properties as plain values.
 */
#include "engine/archive/mem_file.h"

#include <algorithm>
#include <cstring>

bool cMemFile::write(const void* data, uint64_t length, uint64_t* count) {
    // Clipped to what is left: with size 10 and cursor 8, a request for 5 moves 2 bytes.
    uint64_t n = std::min(length, size_ - cursor_);
    if (n) std::memcpy(data_ + cursor_, data, n);
    cursor_ += n;
    *count = n;
    // A short transfer also returns true, so callers must compare count with length.
    return true;
}

bool cMemFile::read(void* buffer, uint64_t length, uint64_t* count) {
    uint64_t n = std::min(length, size_ - cursor_);
    if (n) std::memcpy(buffer, data_ + cursor_, n);
    cursor_ += n;
    *count = n;
    return true;
}

void cMemFile::setInfo(uint32_t attributes, uint64_t creation, uint64_t access, uint64_t write, uint64_t size) {
    attributes_ = attributes;
    creation_ = creation;
    access_ = access;
    write_ = write;
    size_ = size;
}

bool cMemFile::getInfo(uint32_t* attributes, uint64_t* creation, uint64_t* access, uint64_t* write, uint32_t* sizeHigh,
                       uint32_t* sizeLow) {
    // Null outputs are skipped, so a caller can ask for single properties.
    if (attributes) *attributes = attributes_;
    if (creation) *creation = creation_;
    if (access) *access = access_;
    if (write) *write = write_;
    if (sizeHigh) *sizeHigh = static_cast<uint32_t>(size_ >> 32);
    if (sizeLow) *sizeLow = static_cast<uint32_t>(size_);
    return true;
}
