#include "engine/fsdrivers/exfat/exfat_directory_object.h"

#include "engine/crypto/base/unicode.h"
#include "engine/fsdrivers/exfat/fat_time.h"
#include "engine/fsdrivers/fat/fat_file.h"

namespace {

std::string toUtf8(const uint16_t* units, size_t count) {
    std::string text(count * 3, '\0');
    size_t bytes = utf16_to_utf8(units, count, reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.resize(bytes);
    return text;
}

std::u16string toUtf16(const std::string& text) {
    std::u16string units(text.size(), u'\0');
    size_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                             reinterpret_cast<uint16_t*>(units.data()), units.size());
    units.resize(n);
    return units;
}

}  // namespace

cExFatDirectoryObject::cExFatDirectoryObject(const char* searchPath, const char* searchPattern)
    : iDirectoryObject(searchPath), pattern(searchPattern ? searchPattern : "") {}

cExFatDirectoryObject::~cExFatDirectoryObject() {
    if (volume) f_closedir(this);
}

void cExFatDirectoryObject::forgetName() { nameCached_ = false; }

uint64_t cExFatDirectoryObject::modificationTicks() const {
    return ticksFromFatTime(current.fileDate, current.fileTime);
}

const char* cExFatDirectoryObject::getFileName() {
    if (!nameCached_) {
        size_t length = 0;
        while (length < kFatNameUnits && current.longName[length]) ++length;
        utf8Name_ = toUtf8(current.longName, length);
        wideName_ = toUtf16(utf8Name_);
        nameCached_ = true;
    }
    return utf8Name_.c_str();
}

const uint16_t* cExFatDirectoryObject::getFileNameW() {
    getFileName();
    return reinterpret_cast<const uint16_t*>(wideName_.c_str());
}

const uint16_t* cExFatDirectoryObject::getCurrentPathW() {
    if (!pathCached_) {
        widePath_ = toUtf16(getCurrentPath());
        pathCached_ = true;
    }
    return reinterpret_cast<const uint16_t*>(widePath_.c_str());
}

const char* cExFatDirectoryObject::getCurrentPath() {
    return path.size() >= 2 && path[1] == ':' ? path.c_str() + 2 : path.c_str();
}
