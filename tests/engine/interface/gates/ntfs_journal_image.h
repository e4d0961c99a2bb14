#pragma once

// An NTFS image made by mkntfs whose $LogFile restart pages a test rewrites,
// and a read-only source over any image file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"
#include "engine/interface/c/tvm_tvc.h"

namespace journal_test {

constexpr uint32_t kPageSize = 4096;
constexpr size_t kJournalBytes = 131072;

enum class JournalState { clean, dirty, oneDirty, damaged, version11 };

inline void put16(std::vector<uint8_t>& page, size_t at, uint16_t value) {
    page[at] = value & 0xFF;
    page[at + 1] = value >> 8;
}
inline void put32(std::vector<uint8_t>& page, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) page[at + i] = (value >> (8 * i)) & 0xFF;
}
inline void put64(std::vector<uint8_t>& page, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) page[at + i] = (value >> (8 * i)) & 0xFF;
}

// One restart page as Windows writes it: update sequence at 0x1E, restart
// area at 0x30 with one client, fixups applied.
inline std::vector<uint8_t> restartPage(bool clean, uint16_t major, uint16_t minor, uint64_t journalBytes) {
    std::vector<uint8_t> page(kPageSize, 0);
    std::memcpy(page.data(), "RSTR", 4);
    const uint16_t usa = 0x1E, usaCount = kPageSize / 512 + 1, area = 0x30;
    put16(page, 4, usa);
    put16(page, 6, usaCount);
    put32(page, 16, kPageSize);
    put32(page, 20, kPageSize);
    put16(page, 24, area);
    put16(page, 26, minor);
    put16(page, 28, major);
    put16(page, area + 8, 1);                    // clients
    put16(page, area + 10, clean ? 0 : 0xFFFF);  // free list
    put16(page, area + 12, clean ? 0xFFFF : 0);  // in-use list
    put16(page, area + 14, 0);                   // flags: clean bit clear
    uint32_t bits = 0;                           // the journal size's bits, as the library checks them
    for (uint64_t size = journalBytes; size; size >>= 1) ++bits;
    put32(page, area + 16, 67 - bits);  // sequence number bits
    put16(page, area + 20, 0xD0);       // restart area length
    put16(page, area + 22, 0x30);       // client array offset
    put64(page, area + 24, journalBytes);
    put32(page, area + 32, 0);
    put16(page, area + 36, 0x30);  // log record header length
    put16(page, area + 38, 0x40);  // log page data offset
    const size_t client = area + 0x30;
    put16(page, client + 16, 0xFFFF);  // previous client
    put16(page, client + 18, 0xFFFF);  // next client
    put32(page, client + 28, 8);       // name length in bytes
    const char16_t name[] = u"NTFS";
    std::memcpy(page.data() + client + 32, name, 8);
    // Update sequence: number 1, each sector's last two bytes saved in the array.
    put16(page, usa, 1);
    for (uint32_t k = 0; k < kPageSize / 512; ++k) {
        const size_t end = (k + 1) * 512 - 2;
        page[usa + 2 * (k + 1)] = page[end];
        page[usa + 2 * (k + 1) + 1] = page[end + 1];
        put16(page, end, 1);
    }
    return page;
}

// Runs mkntfs on a fresh sparse file; false when the tool is missing or failed.
inline bool makeNtfsImage(const std::string& path, int megabytes) {
    const std::string command = "rm -f '" + path + "' && truncate -s " + std::to_string(megabytes) + "M '" + path +
                                "' && mkntfs -F -q -Q -s 512 '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Replaces the two restart pages of the image's $LogFile through libntfs-3g.
inline bool writeRestartPages(const std::string& image, JournalState state) {
    ntfs_volume* vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0));
    if (!vol) return false;
    bool written = false;
    if (ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile)) {
        if (ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0)) {
            const uint64_t size = static_cast<uint64_t>(data->data_size);
            const bool firstClean = state == JournalState::clean || state == JournalState::version11;
            const bool secondClean = firstClean || state == JournalState::oneDirty;
            const uint16_t minor = state == JournalState::version11 ? 1 : 0;
            const uint16_t major = state == JournalState::version11 ? 1 : 2;
            std::vector<uint8_t> pages = restartPage(firstClean, major, minor, size);
            const std::vector<uint8_t> second = restartPage(secondClean, major, minor, size);
            pages.insert(pages.end(), second.begin(), second.end());
            if (state == JournalState::damaged) pages[kPageSize + 3 * 512 - 1] ^= 0x5A;  // update sequence broken
            written = ntfs_attr_pwrite(data, 0, static_cast<s64>(pages.size()), pages.data()) ==
                      static_cast<s64>(pages.size());
            ntfs_attr_close(data);
        }
        ntfs_inode_close(inode);
    }
    return ntfs_umount(vol, FALSE) == 0 && written;
}

// The first bytes of $LogFile as a storage reader would deliver them.
inline std::vector<uint8_t> journalHead(const std::string& image) {
    std::vector<uint8_t> bytes;
    ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
    if (!vol) return bytes;
    if (ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile)) {
        if (ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0)) {
            bytes.resize(kJournalBytes);
            const s64 got = ntfs_attr_pread(data, 0, kJournalBytes, bytes.data());
            bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
            ntfs_attr_close(data);
        }
        ntfs_inode_close(inode);
    }
    ntfs_umount(vol, FALSE);
    return bytes;
}

// A read-only source over an image file, counting what it serves.
struct FileSource {
    int fd = -1;
    uint64_t reads = 0;

    explicit FileSource(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() {
        if (fd >= 0) close(fd);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    TVMTVCReadOnlyIO io() {
        const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
        return {this, static_cast<uint64_t>(size), &FileSource::read, &FileSource::verify};
    }

    static int32_t read(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
        auto* self = static_cast<FileSource*>(context);
        ++self->reads;
        const ssize_t got = pread(self->fd, buffer, count, static_cast<off_t>(offset));
        if (got < 0) return errno;
        *delivered = static_cast<size_t>(got);
        return 0;
    }
    static int32_t verify(void*) { return 0; }
};

}  // namespace journal_test
