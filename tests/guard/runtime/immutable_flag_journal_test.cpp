/*
 * Checks the text form of the flag journal: what is written, that it reads back unchanged, and how
 * much survives damage. The first test writes a fixed list of entries, looks at the text both as
 * JSON and line by line, then reads it back. The second takes that same text apart with the line
 * helpers, spoils one place per case and compares the inodes still read. Putting each entry on a
 * line of its own is what lets a reader drop one and keep its neighbours.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "guard/control/state_files.h"
#include "guard/runtime/immutable_flag_journal.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// Device and birth time are the same for every entry made here, so the inode alone tells them
// apart, and the cases below can name entries by it.
ImmutableFlagJournalEntry journalEntry(uint64_t inode, std::string path, std::optional<uint32_t> user = {}) {
    return {{7, inode, 1700000000, 123}, std::move(path), "boot-1", user};
}

std::vector<uint64_t> inodesOf(const std::vector<ImmutableFlagJournalEntry>& entries) {
    std::vector<uint64_t> inodes;
    for (const auto& entry : entries) inodes.push_back(entry.node.inode);
    return inodes;
}

// A newline ends a line rather than separating two, so "[\n]\n" gives "[" and "]" with no empty
// third line. Text after the last newline still counts as a line: find then answers npos, and
// substr takes whatever is left.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Undoes linesOf for text that ends in a newline, so a damaged copy differs from the intact text
// only in the line that was changed.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Paths are bytes: text, text with escapes, and names that are no UTF-8 at
// all; the user a flag was set for is kept where known.
const std::vector<ImmutableFlagJournalEntry> kJournalEntries = {
    journalEntry(1, "/s/x.tvc", 1001),
    journalEntry(2, "/s/caf\xc3\xa9/\"quoted\"\\.tvc"),
    journalEntry(3, "/s/caf\xe9/x.tvc"),
    journalEntry(4, "/s/\xff\xfe\n/x.tvc", 0),
};

TEST(ImmutableFlagJournal, OneEntryPerLineOfAJsonListWithEveryPathReadBackExactly) {
    testing::TemporaryFolder folder;
    const std::string journal = folder.file("immutable.json");
    writeImmutableFlagJournal(journal, {});
    EXPECT_EQ(readStateFile(journal), "[]\n");

    writeImmutableFlagJournal(journal, kJournalEntries);
    const std::string text = readStateFile(journal).value_or("");
    const auto list = nlohmann::json::parse(text);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), kJournalEntries.size());
    // The list counts from zero: list[1] is the entry whose accented name is valid UTF-8 and stays
    // a JSON string, while list[2] has a lone 0xe9 byte, which JSON text cannot carry.
    EXPECT_TRUE(list[1].contains("path") && !list[1].contains("pathBytes")) << list[1];
    EXPECT_TRUE(list[2].contains("pathBytes") && !list[2].contains("path")) << list[2];

    const auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), kJournalEntries.size() + 2);
    EXPECT_EQ(lines.front(), "[");
    EXPECT_EQ(lines.back(), "]");
    // The bracket lines are skipped. A comma follows every entry but the last, so it is removed
    // only where present, and what remains must parse by itself.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.ends_with(',')) line.pop_back();
        // With exceptions turned off, a bad line gives a discarded value that is no object, so the
        // check fails and prints the line instead of throwing.
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    }

    const auto back = readImmutableFlagJournal(journal);
    ASSERT_EQ(back.size(), kJournalEntries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].path, kJournalEntries[i].path) << i;
        EXPECT_TRUE(back[i].node.sameInEveryField(kJournalEntries[i].node)) << i;
        EXPECT_EQ(back[i].bootId, kJournalEntries[i].bootId) << i;
        EXPECT_EQ(back[i].user, kJournalEntries[i].user) << i;
    }
}

TEST(ImmutableFlagJournal, DamageCostsOnlyTheEntriesItTouches) {
    testing::TemporaryFolder folder;
    writeImmutableFlagJournal(folder.file("j"), kJournalEntries);
    const std::string intact = readStateFile(folder.file("j")).value_or("");
    const auto lines = linesOf(intact);  // "[", four entries, "]"
    auto changed = [&](size_t index, const std::string& line) {
        auto copy = lines;
        copy[index] = line;
        return joinedLines(copy);
    };
    // A missing search text fails the test, since otherwise the case would run on undamaged text
    // and say nothing about the damage it names.
    auto replaced = [&](size_t index, const std::string& from, const std::string& to) {
        std::string line = lines[index];
        const size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) line.replace(at, from.size(), to);
        return changed(index, line);
    };
    const std::string oneLine =
        R"([{"device":7,"inode":1,"birthSeconds":0,"birthNanoseconds":0,"path":"/s/a.tvc","bootId":"b"},)"
        R"({"device":7,"inode":2,"birthSeconds":0,"birthNanoseconds":0,"path":"/s/b.tvc","bootId":"b"}])";
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint64_t> read;
        bool complete;
    };
    // Each row gives the inodes still expected and whether the reading was complete. A lost comma
    // shows why both are needed: all four entries are read, yet the damage must still be reported.
    const Case cases[] = {
        {"intact", intact, {1, 2, 3, 4}, true},
        {"the older one-line form", oneLine, {1, 2}, true},
        {"cut inside the third entry", intact.substr(0, intact.find(lines[3]) + lines[3].size() / 2), {1, 2}, false},
        {"noise before the first entry", "[\n\x01noise{\n" + intact.substr(2), {1, 2, 3, 4}, false},
        {"zeros over the second entry", changed(2, std::string(lines[2].size(), '\0')), {1, 3, 4}, false},
        {"a comma lost between entries", changed(1, lines[1].substr(0, lines[1].size() - 1)), {1, 2, 3, 4}, false},
        {"an inode that is text", replaced(2, R"("inode":2)", R"("inode":"2")"), {1, 3, 4}, false},
        {"a negative inode", replaced(2, R"("inode":2)", R"("inode":-2)"), {1, 3, 4}, false},
        {"no boot id", replaced(1, R"(,"bootId":"boot-1")", ""), {2, 3, 4}, false},
        {"no path", replaced(1, R"(,"path":"/s/x.tvc")", ""), {2, 3, 4}, false},
        {"both path forms", replaced(3, R"("pathBytes")", R"("path":"/s/x","pathBytes")"), {1, 2, 4}, false},
        {"path bytes that are not base64", replaced(3, R"("pathBytes":")", R"("pathBytes":"*)"), {1, 2, 4}, false},
        {"an entry that is a list", changed(2, "[1,2],"), {1, 3, 4}, false},
        {"the older one-line form, cut", oneLine.substr(0, oneLine.size() - 20), {}, false},
        {"not JSON at all", "\x89PNG\r\n\x1a\n", {}, false},
        {"empty", "", {}, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto contents = parseImmutableFlagJournal(item.text);
        EXPECT_EQ(inodesOf(contents.entries), item.read);
        EXPECT_EQ(contents.problems.empty(), item.complete);
    }
}

}  // namespace
}  // namespace tessarine
