#pragma once

#include <cstdint>
#include <string>

#include "engine/interface/values/storage_file_stat.h"
#include "engine/interface/values/storage_file_time.h"

namespace tessarine {

// One entry of a directory listing, or the result of a stat.
struct StorageEntry {
    // A set of flags over any 32-bit raw value; unnamed bits pass through.
    struct Attributes {
        uint32_t rawValue = 0;

        static constexpr uint32_t kReadOnly = 0x01;
        static constexpr uint32_t kHidden = 0x02;
        static constexpr uint32_t kSystem = 0x04;
        static constexpr uint32_t kDirectory = 0x10;
        static constexpr uint32_t kArchive = 0x20;
        // Listed, but the file system cannot serve the item: it answers an I/O error.
        static constexpr uint32_t kDamaged = 0x80000000;

        static constexpr Attributes readOnly() { return {kReadOnly}; }
        static constexpr Attributes hidden() { return {kHidden}; }
        static constexpr Attributes system() { return {kSystem}; }
        static constexpr Attributes directory() { return {kDirectory}; }
        static constexpr Attributes archive() { return {kArchive}; }

        constexpr bool contains(Attributes other) const { return (rawValue & other.rawValue) == other.rawValue; }
        constexpr bool isEmpty() const { return rawValue == 0; }
        constexpr bool isSubset(Attributes of) const { return (rawValue & ~of.rawValue) == 0; }
        constexpr bool isDisjoint(Attributes with) const { return (rawValue & with.rawValue) == 0; }
        constexpr Attributes operator|(Attributes o) const { return {rawValue | o.rawValue}; }
        constexpr Attributes operator&(Attributes o) const { return {rawValue & o.rawValue}; }
        constexpr Attributes operator^(Attributes o) const { return {rawValue ^ o.rawValue}; }
        constexpr Attributes subtracting(Attributes o) const { return {rawValue & ~o.rawValue}; }
        friend constexpr bool operator==(Attributes, Attributes) = default;
    };

    // The longest name, in UTF-8 bytes, written into an engine record.
    static constexpr size_t maximumNameLength = 255;

    std::string name;
    Attributes attributes;
    uint64_t size = 0;
    StorageDate created;
    StorageDate accessed;
    StorageDate modified;
    // The file system's number for the item, the same on every mount and for
    // every path that reaches it; 0 when it has none. Not part of the record.
    uint64_t identity = 0;

    // From the storage API's record. Daylight-saving time read in the current
    // time zone is taken off each time (the engine stores local wall time).
    static StorageEntry fromFileStat(const StorageFileStat& record);
    // The record for this entry (no daylight-saving correction this way).
    StorageFileStat fileStat() const;

    bool isDirectory() const { return attributes.contains(Attributes::directory()); }
    bool isHidden() const { return attributes.contains(Attributes::hidden()); }
    bool isReadOnly() const { return attributes.contains(Attributes::readOnly()); }
    bool isDamaged() const { return (attributes.rawValue & Attributes::kDamaged) != 0; }

    friend bool operator==(const StorageEntry&, const StorageEntry&) = default;
};

}  // namespace tessarine
