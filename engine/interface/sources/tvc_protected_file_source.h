#pragma once

#include <sys/stat.h>

#include "engine/interface/sources/tvc_sources.h"

namespace tessarine {

// A container descriptor as a sector source that re-checks the file's
// identity (regular, same device, inode and size) before every transfer.
// Owns the descriptor; released on the main thread it is closed on the
// utility queue.
class TVCProtectedFileSource final : public TVCReadWriteSource {
public:
    // Records the file's status as its identity; throws the POSIX error of fstat.
    TVCProtectedFileSource(int fd, uint64_t length, bool writable);
    ~TVCProtectedFileSource() override;
    TVCProtectedFileSource(const TVCProtectedFileSource&) = delete;
    TVCProtectedFileSource& operator=(const TVCProtectedFileSource&) = delete;

    uint64_t length() const override { return length_; }
    size_t read(void* destination, size_t count, uint64_t offset) override;
    void verify() override;
    bool isWritable() const override { return writable_; }
    size_t write(const void* source, size_t count, uint64_t offset) override;
    void synchronize() override;

private:
    template <typename Transfer>
    size_t transfer(size_t count, uint64_t offset, Transfer move);

    int fd_;
    struct stat identity_;
    uint64_t length_;
    bool writable_;
};

}  // namespace tessarine
