/*
 * Holds the state of one directory search and serves its current entry's name and its path in
 * UTF-8 and UTF-16. Conversions are made on first request and cached; whoever changes `entry` must
 * call forgetName(), or getFileName() keeps returning the previous name.
 */
#include "engine/fsdrivers/ntfs/ntfs_directory_object.h"

#include "engine/crypto/base/unicode.h"

namespace {

size_t unitsOf(const uint16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

cNtfsDirectoryObject::cNtfsDirectoryObject(const char* searchPath, ntfs_inode* directoryInode,
                                           const char* searchPattern)
    : iDirectoryObject(searchPath), pattern(searchPattern ? searchPattern : ""), directory(directoryInode) {}

cNtfsDirectoryObject::~cNtfsDirectoryObject() {
    if (directory) ntfs_inode_close(directory);
}

const char* cNtfsDirectoryObject::getFileName() {
    if (nameCached_) return utf8Name_.c_str();
    const size_t units = unitsOf(entry.name);
    // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units),
    // so the buffer is large enough and is then cut to size.
    utf8Name_.assign(units * 3, '\0');
    const size_t bytes =
        utf16_to_utf8(entry.name, units, reinterpret_cast<uint8_t*>(utf8Name_.data()), utf8Name_.size());
    utf8Name_.resize(bytes);
    nameCached_ = true;
    return utf8Name_.c_str();
}

const uint16_t* cNtfsDirectoryObject::getCurrentPathW() {
    // The wide path is built once and kept, so a later change to `path` would not show here. UTF-8
    // does not decode to more units than it has bytes, which bounds the buffer.
    if (!pathCached_) {
        const char* current = getCurrentPath();
        const size_t bytes = std::char_traits<char>::length(current);
        widePath_.assign(bytes, u'\0');
        const size_t units = utf8_to_utf16(reinterpret_cast<const uint8_t*>(current), bytes,
                                           reinterpret_cast<uint16_t*>(widePath_.data()), widePath_.size());
        widePath_.resize(units);
        pathCached_ = true;
    }
    return reinterpret_cast<const uint16_t*>(widePath_.c_str());
}

const char* cNtfsDirectoryObject::getCurrentPath() {
    const char* current = path.c_str();
    // A drive prefix is skipped: "C:/docs" gives "/docs". The pointer leads into `path` and lives
    // only as long as that string is unchanged.
    return path.size() >= 2 && path[1] == ':' ? current + 2 : current;
}
