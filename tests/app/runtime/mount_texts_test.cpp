/*
 * Checks the texts and small decisions around mounting a storage: the volume's name, the mark that
 * says which computer is using a storage, the kind of an attach failure, and whether a failed open
 * may be followed by a file preflight. Tables pair an input with its exact result. Where Unicode
 * decides the outcome, python3 or ICU gives a second opinion, so the code is not measured only
 * against itself. Marks are both written and recognised here, and the two sides have to agree on
 * how a name is cut.
 */
#include "app/runtime/mount_texts.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "tests/app/runtime/python_oracle.h"

namespace tessarine {
namespace {

using testing::python;

// ICU's own grapheme boundaries, as a count of characters.
int32_t graphemeCount(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the boundaries independent of the machine's language settings.
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString unicodeText = icu::UnicodeString::fromUTF8(text);
    // The iterator reads unicodeText in place, so the string has to stay alive and unchanged
    // during the loop.
    characters->setText(unicodeText);
    // Each next() gives the boundary after one more character: "ab" gives 1, 2 and DONE, so the
    // count is 2, and an empty text counts 0.
    int32_t count = 0;
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// The last path component, without a closing slash, is cut at its last dot, and each comma or
// equals sign becomes a space. Only one extension goes, so "archive.tar.tvc" keeps ".tar". A name
// whose only dot comes first, such as ".tvc", stays whole, and an empty path gives "Tessarine".
TEST(MountTexts, VolumeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/demo/Work,Files=2024.tvc", "Work Files 2024"},
        {"/Users/demo/archive.tar.tvc", "archive.tar"},
        {"", "Tessarine"},
        {"/srv/.tvc", ".tvc"},
        {"/srv/Vault.tvc/", "Vault"},
        {"/srv/..hidden", "."},
        {"/srv/a,=b", "a  b"},
        {"/srv/ lead.dots.", " lead.dots"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(mountVolumeName(path), name) << path;
}

// The pieces between white space are joined with "-" and cut to 12 UTF-8 bytes: "Studio-Mac-Pro"
// has 14, so "Studio-Mac-P" remains. "ü" takes two bytes, which is why "Büro-Zentra" is already
// full with 11 characters. A name without pieces becomes "Mac".
TEST(MountTexts, MarksOfThisComputer) {
    const std::pair<const char*, const char*> cases[] = {
        {"Studio Mac Pro", "M:Studio-Mac-P"},
        {"Büro Zentrale", "M:Büro-Zentra"},
        {" \t\u2003\n\u3000 ", "M:Mac"},
        {"", "M:Mac"},
        {"  Lab\u00A0\u00A0One\n", "M:Lab-One"},
        // The 12th byte falls inside "Ö": the cut comes before it.
        {"ABCDEFGHIJKÖ", "M:ABCDEFGHIJK"},
        // "e" and U+0301 form one character and are never split.
        {"ABCDEFGHIJKe\u0301", "M:ABCDEFGHIJK"},
        {"ABCDEFGHIJe\u0301", "M:ABCDEFGHIJ"},
        {"ABCDEFGHIe\u0301", "M:ABCDEFGHIe\u0301"},
    };
    for (const auto& [name, mark] : cases) {
        std::string written = inUseMarkForThisMachine(name);
        EXPECT_EQ(written, mark) << name;
        // Two bytes for "M:" and at most 12 for the name; size() counts bytes, as the limit does.
        EXPECT_LE(written.size(), 14u);
        // The name that produced a mark must also recognise it, whether it was cut or not.
        EXPECT_TRUE(isInUseMarkOfThisMachine(written, name)) << name;
    }
    // python: the pieces between white space, and the UTF-8 length of the cut.
    EXPECT_EQ(python("print('M:' + '-'.join('Büro Zentrale'.split()).encode()[:12].decode())"),
              inUseMarkForThisMachine("Büro Zentrale"));
    // ICU: the cut of e + U+0301 holds whole characters only.
    std::string cut = truncatedToUTF8Bytes("ABCDEFGHIJKe\u0301", 12);
    // The letters A to K take 11 bytes and the accented "e" three more, 14 in all. A cut that kept
    // the bare "e" would fit into 12 bytes too, but would count 12 characters.
    EXPECT_EQ(graphemeCount(cut), 11);
    EXPECT_EQ(python("import unicodedata; print(unicodedata.combining('\\u0301') != 0)"), "True");
}

TEST(MountTexts, RecognisedFormsOfTheMark) {
    // The four forms: 12-byte cut, 11-byte cut, and each without its last byte.
    EXPECT_TRUE(isInUseMarkOfThisMachine("M:Studio-Mac-P", "Studio Mac Pro"));
    // This is the 11-byte cut and also the 12-byte cut without its last byte.
    EXPECT_TRUE(isInUseMarkOfThisMachine("M:Studio-Mac-", "Studio Mac Pro"));
    // Ten bytes, the shortest form; one byte less, as in the next check, is refused.
    EXPECT_TRUE(isInUseMarkOfThisMachine("M:Studio-Mac", "Studio Mac Pro"));
    EXPECT_FALSE(isInUseMarkOfThisMachine("M:Studio-Ma", "Studio Mac Pro"));
    EXPECT_FALSE(isInUseMarkOfThisMachine("E:Studio-Mac-P", "Studio Mac Pro"));
    // "Mac-Ö" loses the second byte of "Ö", and the lone first byte reads as U+FFFD.
    EXPECT_TRUE(isInUseMarkOfThisMachine("M:Mac-\uFFFD", "Mac Ö"));
    // Canonically equivalent: O + U+0308 is Ö.
    EXPECT_EQ(python("import unicodedata; print(unicodedata.normalize('NFC', 'O\\u0308') == '\\u00d6')"), "True");
    // The decomposed mark is a byte longer than the composed one, so a comparison of bytes would
    // miss it.
    EXPECT_TRUE(isInUseMarkOfThisMachine("M:Mac-O\u0308", "Mac Ö"));
    EXPECT_TRUE(canonicallyEqual("e\u0301", "\u00E9"));
    EXPECT_FALSE(canonicallyEqual("e", "\u00E9"));

    // The result is longer than the input, 9 bytes against 8, because U+FFFD takes three bytes.
    EXPECT_EQ(droppingLastUTF8Byte("M:Mac-Ö"), "M:Mac-\uFFFD");
    EXPECT_EQ(python("print('M:Mac-Ö'.encode()[:-1].decode('utf-8', 'replace'))"), droppingLastUTF8Byte("M:Mac-Ö"));
    EXPECT_EQ(droppingLastUTF8Byte(""), "");
    EXPECT_EQ(droppingLastUTF8Byte("ab"), "a");
}

// The prefix chooses the program named in parentheses and is left out of the quotes; a mark
// without one is quoted whole.
TEST(MountTexts, HolderTexts) {
    EXPECT_EQ(inUseMarkHolderDisplayName("M:Office"), "\u201COffice\u201D (Tessarine Mount)");
    EXPECT_EQ(inUseMarkHolderDisplayName("E:Laptop"), "\u201CLaptop\u201D (Tessarine Ruzizuro)");
    EXPECT_EQ(inUseMarkHolderDisplayName("server7"), "\u201Cserver7\u201D");
    EXPECT_EQ(inUseMarkHolderDisplayName("M:"), "\u201C\u201D (Tessarine Mount)");
}

TEST(MountTexts, AttachFailureKinds) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(classifyAttachFailure("hdiutil: attach failed - no mountable file systems", {}),
              AttachFailureKind::extensionDisabled);
    EXPECT_EQ(classifyAttachFailure("", Lines{"Activation disabled by user"}), AttachFailureKind::extensionDisabled);
    EXPECT_EQ(classifyAttachFailure("No Mountable File Systems", {}), AttachFailureKind::extensionDisabled);
    // Signs of both kinds are present here, and the invalid password wins over the disabled
    // extension.
    EXPECT_EQ(
        classifyAttachFailure("no mountable file systems", Lines{"Extension DISABLED", "mount: INVALID Password"}),
        AttachFailureKind::invalidPassword);
    EXPECT_EQ(classifyAttachFailure("resource busy", Lines{"mount: failed"}), AttachFailureKind::other);
    EXPECT_TRUE(containsIgnoringCase("STRASSE", "straße"));  // full case folding
    // Case and composition differ at once: "É" is a single code point, while "é" is written as a
    // letter and an accent.
    EXPECT_TRUE(containsIgnoringCase("Caf\u00C9", "cafe\u0301"));
}

TEST(MountTexts, NativeOpenFailures) {
    using Domain = NativeOpenFailure::Domain;
    // A cancellation or a failed cleanup forbids the preflight even though the mount failed, which
    // alone would allow it.
    EXPECT_FALSE(nativeOpenFailureAllowsFilePreflight({.cancellation = true, .mountFailed = true}));
    EXPECT_FALSE(nativeOpenFailureAllowsFilePreflight({.openCleanupFailure = true, .mountFailed = true}));
    EXPECT_TRUE(nativeOpenFailureAllowsFilePreflight({.mountFailed = true}));
    EXPECT_TRUE(nativeOpenFailureAllowsFilePreflight({.domain = Domain::posix, .code = EIO}));
    EXPECT_FALSE(nativeOpenFailureAllowsFilePreflight({.domain = Domain::posix, .code = EACCES}));
    EXPECT_TRUE(nativeOpenFailureAllowsFilePreflight({.domain = Domain::fileRead}));
    // A code counts only within its domain: the same EIO is accepted under posix.
    EXPECT_FALSE(nativeOpenFailureAllowsFilePreflight({.domain = Domain::other, .code = EIO}));
}

TEST(MountTexts, RevealPreferenceAndClaims) {
    auto dir = std::filesystem::temp_directory_path() / ("mount_texts." + std::to_string(getpid()));
    UserDefaults defaults(dir / "defaults.json");
    EXPECT_TRUE(revealAfterMountPreference(defaults));
    // A string is not a boolean, so "no" leaves the default, true, in force; only a stored false
    // turns it off.
    defaults.set(UserDefaults::kRevealAfterMount, "no");
    EXPECT_TRUE(revealAfterMountPreference(defaults));
    defaults.set(UserDefaults::kRevealAfterMount, false);
    EXPECT_FALSE(revealAfterMountPreference(defaults));
    std::filesystem::remove_all(dir);

    std::map<std::string, int> claims{{"/a.tvc", 1}, {"/b.tvc", 2}, {"/c.tvc", 3}};
    auto kept = pruneLocalSourceClaims<int>(claims, [](const std::string& path) { return path != "/b.tvc"; });
    EXPECT_EQ(kept, (std::map<std::string, int>{{"/a.tvc", 1}, {"/c.tvc", 3}}));
}

}  // namespace
}  // namespace tessarine
