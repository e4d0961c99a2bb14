/*
 * Checks the values that carry a directory entry between the engine's fixed-layout record and
 * StorageEntry, along with UTF-8 repair and UUID text. StorageFileTime turns tick counts into
 * dates and back, while fromFileStat and fileStat convert the whole record. Names are repaired on
 * the way in and cut to length on the way out. The round trips of record times run under a
 * ScopedTimeZone, because their result depends on the zone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "engine/interface/values/storage_entry.h"
#include "engine/interface/values/storage_file_time.h"
#include "engine/interface/values/utf8_repair.h"
#include "platform/random/random_uuid.h"
#include "tests/support/scoped_time_zone.h"

namespace tessarine {
namespace {

// Ticks of 100 ns between 1601 and 1970: 11644473600 seconds times 10000000.
constexpr uint64_t kTicksAt1970 = 116444736000000000ull;

using testing::ScopedTimeZone;

TEST(StorageFileTime, ConvertsBothWays) {
    // A count of 0 reads as 1970 and not as 1601, so it gives the same date as kTicksAt1970 and
    // the way back cannot tell the two apart.
    EXPECT_EQ(unixSeconds(StorageFileTime{0}.date()), 0.0);
    EXPECT_EQ(unixSeconds(StorageFileTime{kTicksAt1970}.date()), 0.0);
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(0)).ticks, kTicksAt1970);
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(1.5)).ticks, kTicksAt1970 + 15000000);
    // This is exactly where the tick count starts, hence 0. Earlier dates and NaN are held at 0
    // too, where a plain conversion to an unsigned type would give a meaningless count.
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(-11644473600.0)).ticks, 0u);
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(-2e10)).ticks, 0u);
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(std::nan(""))).ticks, 0u);
    // 1e13 seconds would be about 1e20 ticks, more than the 1.8e19 that fit in 64 bits, so the
    // count stops at the maximum.
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(1e13)).ticks, UINT64_MAX);
    EXPECT_EQ(StorageFileTime::fromDate(storageDateFromUnixSeconds(std::numeric_limits<double>::infinity())).ticks,
              UINT64_MAX);
    // This count lies a whole 1655526400 seconds after 1970, so it passes through the date without
    // rounding.
    EXPECT_EQ(StorageFileTime::fromDate(StorageFileTime{133000000000000000ull}.date()).ticks, 133000000000000000ull);
}

StorageFileStat recordAt(uint64_t ticks) {
    StorageFileStat record;
    // Clearing the whole record also puts a NUL after the one-letter name and leaves the fields
    // not set below at 0.
    std::memset(&record, 0, sizeof record);
    record.created = record.accessed = record.modified = ticks;
    record.nameLength = 1;
    record.name[0] = 'a';
    return record;
}

TEST(StorageFileTime, RecordsRoundTripUnderTwoTimeZones) {
    const uint64_t summer = kTicksAt1970 + 1719835200ull * 10000000ull;  // 2024-07-01 12:00 UTC
    const uint64_t winter = kTicksAt1970 + 1704110400ull * 10000000ull;  // 2024-01-01 12:00 UTC
    // The second zone is spelled out as a POSIX rule, five hours behind UTC with summer time from
    // March to November, so it needs no time zone database.
    for (const char* zone : {"UTC", "EST5EDT,M3.2.0,M11.1.0"}) {
        ScopedTimeZone scoped(zone);
        // 0 reads as 1970 and writes back as the 1970 count.
        StorageEntry unset = StorageEntry::fromFileStat(recordAt(0));
        EXPECT_EQ(unixSeconds(unset.modified), 0.0) << zone;
        // The unary plus makes a copy of the value. EXPECT_EQ takes references, and those cannot
        // bind to the unaligned fields of a packed record.
        EXPECT_EQ(+unset.fileStat().modified, kTicksAt1970) << zone;
        StorageEntry epoch = StorageEntry::fromFileStat(recordAt(kTicksAt1970));
        EXPECT_EQ(+epoch.fileStat().created, kTicksAt1970) << zone;
        EXPECT_EQ(+StorageEntry::fromFileStat(recordAt(winter)).fileStat().accessed, winter) << zone;
    }
    {
        ScopedTimeZone scoped("UTC");
        EXPECT_EQ(+StorageEntry::fromFileStat(recordAt(summer)).fileStat().modified, summer);
    }
    {
        // Summer time reads one hour earlier, and is written back that way.
        ScopedTimeZone scoped("EST5EDT,M3.2.0,M11.1.0");
        StorageEntry entry = StorageEntry::fromFileStat(recordAt(summer));
        // The hour comes off once, on reading: 1719835200 becomes 1719831600. Writing uses what
        // the entry holds, so the ticks end up 3600 * 10000000 lower.
        EXPECT_EQ(unixSeconds(entry.modified), 1719835200.0 - 3600);
        EXPECT_EQ(+entry.fileStat().modified, summer - 3600ull * 10000000ull);
    }
}

TEST(StorageEntry, RecordLayoutAndFields) {
    StorageEntry entry{"folder",
                       StorageEntry::Attributes::directory() | StorageEntry::Attributes::hidden(),
                       42,
                       storageDateFromUnixSeconds(1),
                       storageDateFromUnixSeconds(2),
                       storageDateFromUnixSeconds(3)};
    StorageFileStat record = entry.fileStat();
    // The checks below use raw offsets, since the record's layout is a contract. The name starts
    // at byte 40, and its 260 bytes end at 300.
    uint8_t bytes[300];
    std::memcpy(bytes, &record, sizeof bytes);
    // Putting the bytes together by hand tests the stored little-endian order and does not depend
    // on the host's own.
    auto le32 = [&](int at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    auto le64 = [&](int at) { return uint64_t(le32(at)) | uint64_t(le32(at + 4)) << 32; };
    // Directory is 0x10 and hidden is 0x02.
    EXPECT_EQ(le32(0), 0x12u);
    EXPECT_EQ(le64(4), kTicksAt1970 + 10000000);
    EXPECT_EQ(le64(12), kTicksAt1970 + 20000000);
    EXPECT_EQ(le64(20), kTicksAt1970 + 30000000);
    EXPECT_EQ(le64(28), 42u);
    EXPECT_EQ(le32(36), 6u);
    // Seven bytes are compared, so the NUL behind the six counted letters is checked too.
    EXPECT_EQ(std::memcmp(bytes + 40, "folder\0", 7), 0);
    EXPECT_TRUE(entry.isDirectory());
    EXPECT_TRUE(entry.isHidden());
    EXPECT_FALSE(entry.isReadOnly());
    EXPECT_EQ(StorageEntry::fromFileStat(record).name, "folder");
}

TEST(StorageEntry, AttributesKeepUnnamedBits) {
    using A = StorageEntry::Attributes;
    // Bits 31 and 3 match none of the named attributes used in these tests. They have to come
    // through unchanged, or reading an entry and writing it back would lose them.
    A raw{0x8000'0008};
    EXPECT_EQ(StorageEntry::fromFileStat([&] {
                  StorageFileStat r = recordAt(0);
                  r.attributes = raw.rawValue;
                  return r;
              }())
                  .attributes,
              raw);
    A set = A::readOnly() | A::archive();
    EXPECT_TRUE(set.contains(A::readOnly()));
    EXPECT_TRUE(A::archive().isSubset(set));
    EXPECT_TRUE(set.isDisjoint(A::system()));
    EXPECT_EQ(set.subtracting(A::readOnly()), A::archive());
    EXPECT_EQ((set ^ A::archive()), A::readOnly());
    EXPECT_EQ((set & A::system()).isEmpty(), true);
}

TEST(StorageEntry, LongNamesAreCutAtACharacterBoundary) {
    StorageEntry ascii;
    ascii.name = std::string(300, 'x');
    StorageFileStat record = ascii.fileStat();
    // The length stops at 255 although the buffer holds 260 bytes, which leaves room for the NUL
    // that the next check relies on.
    EXPECT_EQ(+record.nameLength, 255u);
    EXPECT_EQ(std::string(record.name), std::string(255, 'x'));

    // A two-byte character at bytes 255 and 256 is left out whole.
    StorageEntry split;
    // Keeping both bytes would make 256, and keeping one would leave half a character in the
    // record.
    split.name = std::string(254, 'y') + "\xC3\xA9" + "z";
    record = split.fileStat();
    EXPECT_EQ(+record.nameLength, 254u);
    EXPECT_EQ(std::string(record.name), std::string(254, 'y'));
    // A four-byte character ending exactly at 255 stays.
    StorageEntry fits;
    fits.name = std::string(251, 'w') + "\xF0\x9F\x98\x80" + "tail";
    EXPECT_EQ(+fits.fileStat().nameLength, 255u);
}

TEST(StorageEntry, RecordNamesAreRepaired) {
    StorageFileStat record = recordAt(0);
    std::memcpy(record.name,
                "a\xFF"
                "b",
                3);
    record.nameLength = 3;
    // The stray byte becomes U+FFFD, which takes three bytes, so a stored name of 3 bytes grows to
    // 5.
    EXPECT_EQ(StorageEntry::fromFileStat(record).name,
              "a\xEF\xBF\xBD"
              "b");
    std::memset(record.name, 0, sizeof record.name);
    std::memcpy(record.name, "until\0after", 11);
    // A length of 0, or one beyond the buffer such as 261 below, is not used; the name is then
    // read up to its first NUL.
    record.nameLength = 0;
    EXPECT_EQ(StorageEntry::fromFileStat(record).name, "until");
    record.nameLength = 261;
    EXPECT_EQ(StorageEntry::fromFileStat(record).name, "until");
    std::memset(record.name, 'q', sizeof record.name);  // no NUL anywhere
    // The length is still 261, so with no NUL to find, the end of the buffer is what stops the
    // read.
    EXPECT_EQ(StorageEntry::fromFileStat(record).name, std::string(260, 'q'));
}

TEST(Utf8Repair, MaximalSubpartsBecomeOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(repairUtf8("plain"), "plain");
    EXPECT_EQ(repairUtf8("\xC3\xA9"), "\xC3\xA9");
    // E2 82 starts a three-byte character that A cannot continue, so the two bytes share one
    // replacement and A is kept. The literal is split because A would otherwise be read as part of
    // the hex escape.
    EXPECT_EQ(repairUtf8("\xE2\x82"
                         "A"),
              r + "A");
    // C0 cannot start a character, so it and the AF after it are replaced separately.
    EXPECT_EQ(repairUtf8("\xC0\xAF"), r + r);
    EXPECT_EQ(repairUtf8("\xED\xA0\x80"), r + r + r);  // a surrogate
    EXPECT_EQ(repairUtf8("\xF0\x9F\x98"), r);          // cut at the end
    EXPECT_EQ(repairUtf8("\xF5"), r);
}

TEST(Uuid, TextAndParsing) {
    auto id = Uuid::parse("0a1b2c3d-4e5f-6789-ABCD-ef0123456789");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    // The malformed texts include one with a missing dash, one with a letter that is no hex digit
    // and one with a digit too many.
    for (const char* bad : {"", "0a1b2c3d4e5f-6789-ABCD-ef0123456789", "0a1b2c3d-4e5f-6789-ABCD-ef012345678g",
                            "0a1b2c3d-4e5f-6789-ABCD-ef01234567890"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    Uuid a = randomUuid(), b = randomUuid();
    EXPECT_NE(a, b);
    // Index 14 follows 8 digits, a dash, 4 digits and a dash. It is the version digit, and 4 marks
    // a random UUID.
    EXPECT_EQ(a.text()[14], '4');
    EXPECT_EQ(Uuid::parse(a.text()), a);
}

}  // namespace
}  // namespace tessarine
