#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine {

// Byte sources through which the sector layer reads and writes a container.
// Failures are thrown as errors.
class TVCReadOnlySource {
public:
    virtual ~TVCReadOnlySource() = default;
    virtual uint64_t length() const = 0;
    virtual size_t read(void* destination, size_t count, uint64_t offset) = 0;
    // Fails once the source is no longer the file that was vetted.
    virtual void verify() = 0;
};

class TVCReadWriteSource : public TVCReadOnlySource {
public:
    virtual bool isWritable() const = 0;
    virtual size_t write(const void* source, size_t count, uint64_t offset) = 0;
    virtual void synchronize() = 0;
};

// Overwrites the bytes with zeros in a way the optimiser keeps.
void TVCSectorErase(void* buffer, size_t length) noexcept;

}  // namespace tessarine
