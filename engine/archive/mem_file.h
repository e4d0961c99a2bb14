/*
 * Defines the interface through which a unit's body is read, and an implementation over plain
 * memory. The memory version does not own its bytes and does not grow them; it tracks a position
 * that reads and writes both advance.
 */
#pragma once

#include <cstdint>

// A data source with file properties, from which a unit takes its body.
class cFile {
public:
    virtual bool write(const void* data, uint64_t length, uint64_t* count) = 0;
    virtual bool read(void* buffer, uint64_t length, uint64_t* count) = 0;
    virtual uint64_t getSize() = 0;
    virtual void setInfo(uint32_t attributes, uint64_t creation, uint64_t access, uint64_t write, uint64_t size) = 0;
    virtual bool getInfo(uint32_t* attributes, uint64_t* creation, uint64_t* access, uint64_t* write,
                         uint32_t* sizeHigh, uint32_t* sizeLow) = 0;
    // Virtual, so that an implementation can be deleted through a cFile pointer.
    virtual ~cFile() = default;

protected:
    cFile() = default;
    cFile(const cFile&) = delete;
    cFile& operator=(const cFile&) = delete;
};

// A file over bytes the caller keeps alive.
class cMemFile : public cFile {
public:
    cMemFile(uint8_t* data, uint64_t size) : size_(size), data_(data) {}
    bool write(const void* data, uint64_t length, uint64_t* count) override;
    bool read(void* buffer, uint64_t length, uint64_t* count) override;
    // The whole size, not what remains behind the cursor.
    uint64_t getSize() override { return size_; }
    void setInfo(uint32_t attributes, uint64_t creation, uint64_t access, uint64_t write, uint64_t size) override;
    bool getInfo(uint32_t* attributes, uint64_t* creation, uint64_t* access, uint64_t* write, uint32_t* sizeHigh,
                 uint32_t* sizeLow) override;

private:
    uint64_t size_;
    // Moves forward only, as no method here sets it back; data must be read before the cursor has
    // passed it.
    uint64_t cursor_ = 0;
    uint8_t* data_;
    uint64_t creation_ = 0;
    uint64_t access_ = 0;
    uint64_t write_ = 0;
    uint32_t attributes_ = 0;
};
