/*
 * Checks name folding against Python's own lowercasing and NFC normalisation, first on bare
 * strings and then through a volume, where lookup and enumeration must agree with the same oracle.
 * The expected strings come from a python3 child process that reads the names from a temporary
 * file, so both tests skip where python3 or its unicodedata module can't run. The volume test
 * stores files in one directory, asks for them under other spellings, and compares the enumeration
 * order with a sort on Python's folded keys.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "fsextension/name_folding.h"
#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {
namespace {

// Python's str.lower() followed by unicodedata.normalize('NFC'), one line per name.
std::vector<std::string> pythonFolded(const std::vector<std::string>& names) {
    // Splitting on newlines and dropping the last piece removes only the empty string after the
    // final newline. An empty name still gives an empty output line, which keeps results in step
    // with the input.
    std::string script =
        "import sys,unicodedata\n"
        "for line in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
        "    sys.stdout.buffer.write(unicodedata.normalize('NFC', line.lower()).encode() + b'\\n')\n";
    char input[] = "/tmp/tessarine-fold-XXXXXX";
    int fd = mkstemp(input);
    std::string all;
    for (auto& n : names) all += n + "\n";
    EXPECT_EQ(::write(fd, all.data(), all.size()), ssize_t(all.size()));
    ::close(fd);
    // The script sits in shell double quotes, so it may hold single quotes but no double ones. The
    // shell leaves its backslash-n pairs for Python to interpret.
    std::string command = "python3 -c \"" + script + "\" < " + input;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> result;
    char buffer[4096];
    std::string line;
    while (fgets(buffer, sizeof buffer, pipe.get())) {
        // A line longer than the buffer arrives in several pieces, and only the piece ending in a
        // newline completes a result.
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            result.push_back(line);
            line.clear();
        }
    }
    unlink(input);
    return result;
}

// Lowercasing keeps ß, so the first two names fold apart. A sigma ending a word becomes ς, but a
// lone Σ becomes σ.
const std::vector<std::string> kNames = {"Straße",
                                         "STRASSE",
                                         "ΣΑΣ",
                                         "σας",
                                         "Σ",
                                         "ς",
                                         "İstanbul",
                                         "istanbul",
                                         "caf\xc3\xa9",
                                         "cafe\xcc\x81",
                                         "CAF\xc3\x89",
                                         "A.TXT",
                                         "a.txt",
                                         "Zeta",
                                         "\xc3\x85ngstr\xc3\xb6m",
                                         "A\xcc\x8angstro\xcc\x88m",
                                         "\xe2\x84\xab"};

TEST(NameFolding, MatchesPythonLowerAndNFC) {
    if (system("python3 -c 'import unicodedata' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
    auto expected = pythonFolded(kNames);
    ASSERT_EQ(expected.size(), kNames.size());
    for (size_t i = 0; i < kNames.size(); ++i)
        EXPECT_EQ(tessarine::fsextension::foldedName(kNames[i]), expected[i]) << kNames[i];
}

TEST(NameFolding, LookupAndEnumerationOrderFollowTheFoldedNames) {
    if (system("python3 -c 'import unicodedata' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
    VolumeFixture f;
    f.session->addDirectory("/u");
    std::vector<std::string> stored = {"Straße", "ΣΑΣ", "İstanbul", "caf\xc3\xa9", "ReadMe.txt", "Zeta", "alpha"};
    for (auto& n : stored) f.session->addFile("/u/" + n, n);
    auto dir = f.item("u");
    struct Case {
        std::string asked, found;
    } cases[] = {{"STRASSE", ""},
                 {"straße", "Straße"},
                 {"σας", "ΣΑΣ"},
                 {"σασ", ""},
                 {"i\xcc\x87stanbul", "İstanbul"},
                 {"cafe\xcc\x81", "caf\xc3\xa9"},
                 {"CAF\xc3\x89", "caf\xc3\xa9"},
                 {"README.TXT", "ReadMe.txt"}};
    // Flattened so that Python runs once: case k has its two folded names at 2k and 2k + 1.
    std::vector<std::string> pairs;
    for (auto& c : cases) pairs.insert(pairs.end(), {c.asked, c.found});
    auto pairFolded = pythonFolded(pairs);
    size_t at = 0;
    for (auto& c : cases) {
        auto r = f.lookup(c.asked, dir);
        std::vector<std::string> folded = {pairFolded[at], pairFolded[at + 1]};
        at += 2;
        if (c.found.empty()) {
            EXPECT_FALSE(r.ok()) << c.asked;
        } else {
            ASSERT_TRUE(r.ok()) << c.asked;
            // Lookup must return the stored spelling, not the one asked for.
            EXPECT_EQ(r.value().name.bytes(), c.found);
            EXPECT_EQ(folded[0], folded[1]);
        }
    }
    RecordingPacker packer;
    ASSERT_TRUE(f.enumerate(dir, 0, 0, packer).ok());
    auto folded = pythonFolded(stored);
    std::vector<std::pair<std::string, std::string>> oracle;
    for (size_t i = 0; i < stored.size(); ++i) oracle.emplace_back(folded[i], stored[i]);
    // Strings compare by unsigned bytes, so σας, which starts with 0xCF, sorts after zeta.
    std::stable_sort(oracle.begin(), oracle.end(), [](auto& a, auto& b) { return a.first < b.first; });
    ASSERT_EQ(packer.entries.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(packer.entries[i].name, oracle[i].second);
}

}  // namespace
}  // namespace fsextension_test
