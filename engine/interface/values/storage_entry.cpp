/*
 * Converts between directory entries and the engine's packed record. Reading repairs the name and
 * turns ticks into dates; writing starts from a zeroed record and cuts the name to fit.
 */
#include "engine/interface/values/storage_entry.h"

#include <cstring>
#include <string_view>

#include "engine/interface/values/utf8_repair.h"

namespace tessarine {
namespace {

std::string recordName(const StorageFileStat& record) {
    size_t capacity = sizeof record.name;
    size_t length = record.nameLength;
    // A stored length of 0 or above 260 falls back to the first zero byte, or to all 260 bytes if
    // there is none.
    if (length == 0 || length > capacity) length = strnlen(record.name, capacity);
    return repairUtf8(std::string_view(record.name, length));
}

StorageDate recordTime(uint64_t ticks) {
    StorageDate date = StorageFileTime{ticks}.date();
    // With a one-hour summer offset this is 3600, and the date moves back by an hour; outside
    // summer time it stays as it is.
    double offset = daylightSavingOffset(date);
    if (offset != 0) date -= std::chrono::duration<double>(offset);
    return date;
}

}  // namespace

StorageEntry StorageEntry::fromFileStat(const StorageFileStat& record) {
    StorageEntry entry;
    entry.name = recordName(record);
    entry.attributes = Attributes{record.attributes};
    entry.size = record.size;
    entry.created = recordTime(record.created);
    entry.accessed = recordTime(record.accessed);
    entry.modified = recordTime(record.modified);
    return entry;
}

StorageFileStat StorageEntry::fileStat() const {
    StorageFileStat record;
    std::memset(&record, 0, sizeof record);
    record.attributes = attributes.rawValue;
    record.size = size;
    record.created = StorageFileTime::fromDate(created).ticks;
    record.accessed = StorageFileTime::fromDate(accessed).ticks;
    record.modified = StorageFileTime::fromDate(modified).ticks;
    // Cut at a character boundary, so a record never holds half a character.
    size_t length = utf8PrefixLength(name, maximumNameLength);
    std::memcpy(record.name, name.data(), length);
    // At most 255 name bytes precede the terminator, so it fits the 260-byte array.
    record.name[length] = '\0';
    record.nameLength = static_cast<uint32_t>(length);
    return record;
}

}  // namespace tessarine
