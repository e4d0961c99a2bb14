#pragma once

#include <cstdint>

// The up-case mapping used for name comparison, exFAT name hashes, short
// names and the exFAT up-case table. Characters above U+FFFF are unchanged.
//
// It equals the table mkfs.exfat writes except for two characters:
// mkfs.exfat maps U+1FFC to U+1FF3 and keeps U+1FF3, while this mapping
// keeps U+1FFC and maps U+1FF3 to U+1FFC (its simple upper case), as it
// does for U+1FB3. Names differing only there compare unequal here.
uint32_t fatUpcase(uint32_t character);

// Code page 932 of short names. ASCII maps to itself; 0 means no mapping.
// Double-byte codes are returned as lead byte << 8 | trail byte.
uint16_t fatUnicodeToCp932(uint16_t unit);
uint16_t fatCp932ToUnicode(uint16_t code);
// Code page 850, which common Linux and Western tools write short names in:
// the Unicode form of a byte (bytes below 0x80 map to themselves).
uint16_t fatCp850ToUnicode(uint8_t byte);
// Lead bytes of double-byte code page 932 characters.
inline bool fatIsCp932Lead(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }
inline bool fatIsCp932Trail(uint8_t byte) { return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC); }
