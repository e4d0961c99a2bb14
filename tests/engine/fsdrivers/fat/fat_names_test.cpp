/*
 * Calls the driver's name functions directly: splitting a path into segments and short names,
 * numbering short names, converting code page 932, up-casing, and computing checksums and hashes.
 * The parse helper runs fatParseSegment on a temporary volume object and gathers the outcome in a
 * Parsed for the first two tests. Expected values are literals, except in the up-case test, which
 * takes its reference from the table mkfs.exfat writes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/fsdrivers/fat/fat_charset.h"
#include "engine/fsdrivers/fat/fat_names.h"
#include "tests/engine/fsdrivers/fat/fat_test_support.h"

namespace fattest {
namespace {

struct Parsed {
    FATRESULT result;
    std::string shortName;  // the 11 bytes as stored
    // The NS_ flags, which the parser leaves in the byte after the 11 of the name.
    uint8_t flags;
    std::string rest;  // what is left of the path
};

// The path must end in a zero unit; tests that build the vector by hand add it themselves. No
// image is involved: the FATFS is never mounted and only carries the work buffers, which are lent
// before parsing and returned at the end.
Parsed parse(const std::vector<uint16_t>& path) {
    FATFS fs;
    fatLendWorkBuffers(&fs);
    FATDIR directory;
    directory.volume = &fs;
    const uint16_t* p = path.data();
    Parsed parsed;
    // Moves p past the segment and the separators after it, which is how `rest` is found.
    parsed.result = fatParseSegment(&directory, &p);
    parsed.shortName.assign(reinterpret_cast<const char*>(directory.shortName), 11);
    parsed.flags = directory.shortName[11];
    parsed.rest = utf8(p);
    fatReturnWorkBuffers(&fs);
    return parsed;
}

Parsed parse(const std::string& path) { return parse(utf16(path)); }

TEST(FatNames, ShortFormsAndCaseFlags) {
    struct Case {
        const char* segment;
        const char* shortName;
        uint8_t flags;
    };
    // A part wholly in lower case needs only a flag, so "readme.TXT" gets by without a long name,
    // while mixed case needs one. Replaced, dropped or cut characters add NS_LOSSY:
    // "longername.text" keeps 8 and 3 characters, LONGERNA and TEX. Trailing dots vanish without
    // counting as a loss.
    const Case cases[] = {
        {"readme.txt", "README  TXT", NS_LAST | NS_BODY_LOWER | NS_EXT_LOWER},
        {"ReadMe.txt", "README  TXT", NS_LAST | NS_LONG_NEEDED},
        {"README.TXT", "README  TXT", NS_LAST},
        {"readme.TXT", "README  TXT", NS_LAST | NS_BODY_LOWER},
        {"a+b.txt", "A_B     TXT", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},
        {"a b.c.d", "ABC     D  ", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},
        {"...hidden", "HIDDEN     ", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},
        {"longername.text", "LONGERNATEX", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},
        {"trail...", "TRAIL      ", NS_LAST | NS_BODY_LOWER},
        {"x\xC2\xA2y.txt", "X_Y     TXT", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},  // U+00A2 has no code page 932 form
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\x93\xFA\x96\x7B\x8C\xEA  TXT", NS_LAST | NS_LONG_NEEDED},
        {"\xEF\xBD\xB6\xEF\xBE\x80.txt", "\xB6\xC0      TXT", NS_LAST | NS_LONG_NEEDED},  // half-width katakana
        {"1234567\xE6\x97\xA5.txt", "1234567 TXT", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},  // no room for both bytes
        {"\xC3\xA5.txt", "_       TXT", NS_LAST | NS_LOSSY | NS_LONG_NEEDED},             // Å: no code page 932 form
        {"\xD0\xB4.txt", "\x84\x44      TXT", NS_LAST | NS_LONG_NEEDED},                  // д up-cases to Д, 0x8444
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.segment);
        ASSERT_EQ(parsed.result, FAT_OK) << c.segment;
        EXPECT_EQ(parsed.shortName, c.shortName) << c.segment;
        EXPECT_EQ(parsed.flags, c.flags) << c.segment;
    }
}

TEST(FatNames, SegmentsSeparatorsAndRefusals) {
    // The literal is dir\\/sub\x: a run of separators of both kinds counts as one, and the rest
    // starts at the next name.
    Parsed first = parse("dir\\\\/sub\\x");
    EXPECT_EQ(first.result, FAT_OK);
    EXPECT_EQ(first.flags & NS_LAST, 0);
    EXPECT_EQ(first.rest, "sub\\x");

    // The limit is 255 units for one segment.
    std::string units255(255, 'a'), units256(256, 'a');
    EXPECT_EQ(parse(units255).result, FAT_OK);
    EXPECT_EQ(parse(units256).result, FAT_INVALID_NAME);
    for (const char* refused : {"a\x7F", "a*", "a?b", "a:b", "a<", "a>", "a|b", "a\"b", ".", "..", " . ", ""})
        EXPECT_EQ(parse(refused).result, FAT_INVALID_NAME) << refused;
    EXPECT_EQ(parse("dir\\").result, FAT_OK);  // the name; the empty segment after it is refused next
    EXPECT_EQ(parse(std::vector<uint16_t>{'a', 0xDC00, 0}).result, FAT_INVALID_NAME);  // lone low surrogate
    // A high surrogate must be followed by a low one; an ordinary letter after it is refused.
    EXPECT_EQ(parse(std::vector<uint16_t>{'a', 0xD800, 'b', 0}).result, FAT_INVALID_NAME);
    // A proper pair is accepted, but the name then needs its long form.
    Parsed pair = parse(std::vector<uint16_t>{'a', 0xD83D, 0xDE00, 0});
    EXPECT_EQ(pair.result, FAT_OK);
    EXPECT_TRUE(pair.flags & NS_LONG_NEEDED);
}

TEST(FatNames, NumberedTails) {
    // Neither array has a terminator, so the strings below are built with an explicit length.
    uint8_t base[11], out[11];
    std::memcpy(base, "LONGNAMETXT", 11);
    std::vector<uint16_t> longName = utf16("longname-with-tail.txt");
    // The tail replaces the end of the 8-byte body: LONGNAME is cut to LONGNA to make room for ~1,
    // and the extension stays.
    fatNumberedShortName(out, base, longName.data(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "LONGNA~1TXT");
    fatNumberedShortName(out, base, longName.data(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "LONGNA~5TXT");
    fatNumberedShortName(out, base, longName.data(), 6);  // from 6 on: a hash of the long name
    std::string hashed(reinterpret_cast<char*>(out), 11);
    // The hash digits themselves are not pinned, only the shape: a tilde after at least three kept
    // characters, and the same extension.
    EXPECT_NE(hashed.find('~'), std::string::npos);
    EXPECT_GE(hashed.find('~'), 3u);
    EXPECT_EQ(hashed.substr(8), "TXT");

    std::memcpy(base, "AB      TXT", 11);
    fatNumberedShortName(out, base, longName.data(), 12);  // a short body keeps its characters
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "AB~");

    std::memcpy(base, "ABCDEF\x93\xFATXT", 11);  // never split the double-byte character
    fatNumberedShortName(out, base, longName.data(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "ABCDEF~1TXT");
    // The pair 93 FA sits at positions 5 and 6. Cutting at 6 would leave 93 alone, so the body is
    // cut to ABCDE and a space fills the eighth place.
    std::memcpy(base, "ABCDE\x93\xFA TXT", 11);
    fatNumberedShortName(out, base, longName.data(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "ABCDE~1 TXT");
}

TEST(FatNames, CodePage932TableRoundTripsAndLeavesOutDuplicates) {
    EXPECT_EQ(fatUnicodeToCp932(0x65E5), 0x93FA);  // 日
    EXPECT_EQ(fatCp932ToUnicode(0x93FA), 0x65E5);
    EXPECT_EQ(fatUnicodeToCp932(0xFF76), 0xB6);    // half-width カ
    EXPECT_EQ(fatUnicodeToCp932(0x2252), 0x81E0);  // ≒: JIS X 0208 rather than NEC row 13 (0x8790)
    EXPECT_EQ(fatCp932ToUnicode(0x8790), 0);
    EXPECT_EQ(fatUnicodeToCp932(0x2160), 0x8754);  // Ⅰ: NEC row 13 rather than IBM (0xFA4A)
    EXPECT_EQ(fatUnicodeToCp932(0x7E8A), 0xFA5C);  // 纊: IBM extension rather than NEC-selected (0xED40)
    EXPECT_EQ(fatCp932ToUnicode(0xED40), 0);
    EXPECT_EQ(fatCp932ToUnicode(0xF040), 0);  // user-defined area
    // Single bytes that stand for no character; 0 is the answer for "no mapping" in both
    // directions.
    for (uint16_t code : {0x80, 0xA0, 0xFD, 0xFE, 0xFF}) EXPECT_EQ(fatCp932ToUnicode(code), 0) << code;
    EXPECT_EQ(fatUnicodeToCp932(0x00A2), 0);
    EXPECT_EQ(fatUnicodeToCp932('A'), 'A');
    unsigned mapped = 0;
    // The counter is 32 bits wide because a 16-bit one would wrap at 0xFFFF and never end the
    // loop.
    for (uint32_t unit = 0x80; unit <= 0xFFFF; ++unit) {
        uint16_t code = fatUnicodeToCp932(static_cast<uint16_t>(unit));
        if (!code) continue;
        ++mapped;
        EXPECT_EQ(fatCp932ToUnicode(code), unit);
    }
    // Pins the size of the table, so a lost or added mapping shows even when it converts back
    // correctly.
    EXPECT_EQ(mapped, 7389u);
}

TEST(FatNames, UpcaseMatchesTheTableMkfsExfatWrites) {
    TempDir dir;
    std::string image = dir.file("u.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    // Reads the whole 8M image, so the offsets computed below can index straight into it.
    std::vector<uint8_t> disk = readHead(image, 8 << 20);
    const uint8_t* boot = disk.data();
    // The boot sector gives the heap start in sectors and the cluster size as a power of two of
    // sectors.
    uint64_t heap = ld32(boot + 88) * 512ULL, clusterBytes = 512ULL << boot[109];
    auto cluster = [&](uint32_t c) { return disk.data() + heap + (c - 2) * clusterBytes; };
    const uint8_t* root = cluster(ld32(boot + 96));
    const uint8_t* table = nullptr;
    uint64_t length = 0;
    // Walks the first cluster of the root directory. Entry type 0x82 describes the up-case table,
    // with its first cluster at offset 20 and its length in bytes at 24.
    for (unsigned e = 0; e < clusterBytes; e += 32)
        if (root[e] == 0x82) table = cluster(ld32(root + e + 20)), length = ld64(root + e + 24);
    ASSERT_NE(table, nullptr);
    std::vector<uint16_t> upcase;
    // The table is compressed: 0xFFFF followed by a count stands for that many characters that map
    // to themselves. With 97 entries decoded, FFFF 0003 adds 97, 98 and 99. A 0xFFFF with no count
    // after it is an ordinary entry.
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        uint16_t unit = ld16(table + i);
        if (unit == 0xFFFF && i + 3 < length) {
            uint16_t run = ld16(table + i + 2);
            for (uint16_t k = 0; k < run; ++k) upcase.push_back(static_cast<uint16_t>(upcase.size()));
            i += 2;
        } else {
            upcase.push_back(unit);
        }
    }
    ASSERT_EQ(upcase.size(), 65536u);
    std::vector<uint32_t> differences;
    // Differences are collected, so a failure shows the full list at once.
    for (uint32_t c = 0; c < 65536; ++c)
        if (fatUpcase(c) != upcase[c]) differences.push_back(c);
    // The two characters explained where the mapping is declared.
    EXPECT_EQ(differences, (std::vector<uint32_t>{0x1FF3, 0x1FFC}));
    // Code points beyond 16 bits come back unchanged.
    EXPECT_EQ(fatUpcase(0x1F0000), 0x1F0000u);
    // U+017F and, below, U+00B5 stay as they are although Unicode gives them capitals, because the
    // exFAT table leaves them alone.
    EXPECT_EQ(fatUpcase(0x017F), 0x017Fu);
    EXPECT_EQ(fatUpcase(0x023A), 0x2C65u);
    EXPECT_EQ(fatUpcase(0x00B5), 0x00B5u);
}

TEST(FatNames, ChecksumsAndHashes) {
    // Short-name checksum and exFAT name hash of published examples.
    EXPECT_EQ(fatShortNameChecksum(reinterpret_cast<const uint8_t*>("README  TXT")), 0x73);
    std::vector<uint16_t> name = utf16("File");
    std::vector<uint16_t> upper = utf16("FILE");
    // The hash is taken over the up-cased name, so spellings that differ only in case agree. The
    // length of 4 leaves out the terminator.
    EXPECT_EQ(fatExfatNameHash(name.data(), 4), fatExfatNameHash(upper.data(), 4));
}

}  // namespace
}  // namespace fattest
