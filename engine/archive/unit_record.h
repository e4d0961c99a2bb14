#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_bytes.h"

class cFile;

// A unit record: one file or directory entry inside a directory block.
// Little-endian and packed: length, type, marker, body, attributes, the
// creation, write and access times, the two size words, then the UTF-16 name
// with its terminator, and for an embedded unit its body.
namespace tva_unit {
inline constexpr uint32_t kHeaderBytes = 46;
inline constexpr uint32_t kMinLength = 48;
inline constexpr uint32_t kMaxLength = 524288;
inline constexpr uint8_t kMarker = 0x42;
inline constexpr uint8_t kPlain = 0;
inline constexpr uint8_t kEmbedded = 1;
inline constexpr uint8_t kUnlisted = 2;
inline constexpr uint8_t kDeleted = 3;
inline constexpr uint32_t kNoBody = 0xFFFFFFFF;
inline constexpr uint16_t kDeletedNameUnit = 0x00E5;
inline constexpr uint32_t kMaxEmbeddedBody = 511;
}  // namespace tva_unit

inline uint32_t unitLength(const uint8_t* u) { return load_le32(u); }
inline uint8_t unitType(const uint8_t* u) { return u[4]; }
inline uint8_t unitMarker(const uint8_t* u) { return u[5]; }
inline uint32_t unitBody(const uint8_t* u) { return load_le32(u + 6); }
inline uint32_t unitAttributes(const uint8_t* u) { return load_le32(u + 10); }
inline uint64_t unitCreationTime(const uint8_t* u) { return load_le64(u + 14); }
inline uint64_t unitLastWriteTime(const uint8_t* u) { return load_le64(u + 22); }
inline uint64_t unitLastAccessTime(const uint8_t* u) { return load_le64(u + 30); }
inline uint32_t unitSizeHigh(const uint8_t* u) { return load_le32(u + 38); }
inline uint32_t unitSizeLow(const uint8_t* u) { return load_le32(u + 42); }

inline void setUnitLength(uint8_t* u, uint32_t v) { store_le32(u, v); }
inline void setUnitType(uint8_t* u, uint8_t v) { u[4] = v; }
inline void setUnitBody(uint8_t* u, uint32_t v) { store_le32(u + 6, v); }
inline void setUnitAttributes(uint8_t* u, uint32_t v) { store_le32(u + 10, v); }
inline void setUnitCreationTime(uint8_t* u, uint64_t v) { store_le64(u + 14, v); }
inline void setUnitLastWriteTime(uint8_t* u, uint64_t v) { store_le64(u + 22, v); }
inline void setUnitLastAccessTime(uint8_t* u, uint64_t v) { store_le64(u + 30, v); }
inline void setUnitSize(uint8_t* u, uint64_t size) {
    store_le32(u + 38, static_cast<uint32_t>(size >> 32));
    store_le32(u + 42, static_cast<uint32_t>(size));
}

inline bool isDirectoryUnit(const uint8_t* u) { return (unitAttributes(u) & 0x10) != 0; }
// Body bytes: the embedded part for type 1, else the two size words.
uint64_t unitBodySize(const uint8_t* u);
// The record's name (up to its terminator or the record's end).
std::u16string unitName(const uint8_t* u);
// Units in the name field, not counting the terminator.
uint32_t unitNameUnits(const uint8_t* u);
// A record that a walk may read: marker, length bounds, within `room` bytes.
bool unitIsValid(const uint8_t* u, uint64_t room);
// No body: body 0 or none and both size words 0.
bool unitHasNoBody(const uint8_t* u);
// Marks the record deleted; true when its name was already marked.
bool markUnitDeleted(uint8_t* u);

// "*" any run of units, "%" exactly one unit, anything else itself.
bool matchUnitName(const std::u16string& name, const std::u16string& pattern);
// A name a new unit may carry: none of | > < " ? * : / \ in it.
bool validUnitName(const std::u16string& name);

// Builds a new record (without a source: an empty file or directory stamped
// now; with one: its properties). Bodies of 1 to 511 bytes get room inside the
// record, not yet filled. 0x2000A for a name with invalid characters.
int CreateUnit(const std::u16string& name, cFile* source, cSecureBytes& out, bool asFile);
// A copy of the record's `length` bytes.
bool copyUnit(const uint8_t* u, cSecureBytes& out);

// Current time in 100-ns ticks since 1601.
uint64_t unitTimeNow();

// UTF-16 helpers for paths: split at the last separator ("\" first, then "/").
void splitUnitPath(const std::u16string& path, std::u16string& parent, std::u16string& name);
// The names of a path's components ("\" or "/" between them; empty ones dropped).
std::vector<std::u16string> unitPathComponents(const std::u16string& path);
// False for text that is not UTF-8.
bool toUnitText(const char* utf8, std::u16string& out);
std::string fromUnitText(const std::u16string& text);
