/*
 * Keeps the list of protected files as a JSON array on disk and gets back what it can when that
 * file is damaged. Writing puts each entry on a line of its own, and reading relies on it: text
 * that does not parse as one array is read again line by line, so a bad line costs only its own
 * entry. Recovery reads, reports the problems, links the damaged file under a second name and only
 * then rewrites the journal from the entries it could read.
 */
#include "guard/runtime/immutable_flag_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "guard/control/state_files.h"
#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

using namespace guardjson;

// Far above any real journal; a bigger file is damaged, not a list of flags.
constexpr size_t kJournalLimit = size_t(64) << 20;

OrderedJson encodeEntry(const ImmutableFlagJournalEntry& entry) {
    OrderedJson object{{"device", entry.node.device},
                       {"inode", entry.node.inode},
                       {"birthSeconds", entry.node.birthSeconds},
                       {"birthNanoseconds", entry.node.birthNanoseconds}};
    putPath(object, "path", "pathBytes", entry.path);
    object["bootId"] = entry.bootId;
    if (entry.user) object["uid"] = *entry.user;
    if (entry.bindMount) object["protection"] = "bindMount";
    return object;
}

ImmutableFlagJournalEntry decodeEntry(const Json& item) {
    requireObject(item, "entry");
    ImmutableFlagJournalEntry entry;
    entry.node.device = integerField<uint64_t>(item, "device");
    entry.node.inode = integerField<uint64_t>(item, "inode");
    entry.node.birthSeconds = integerField<int64_t>(item, "birthSeconds");
    entry.node.birthNanoseconds = integerField<int64_t>(item, "birthNanoseconds");
    auto path = optionalPathField(item, "path", "pathBytes");
    if (!path || path->empty()) fail("path", "is missing");
    entry.path = std::move(*path);
    entry.bootId = stringField(item, "bootId");
    entry.user = optionalIntegerField<uint32_t>(item, "uid");
    // Absent means a flag, not a bind mount; an unknown value refuses the entry rather than
    // passing for a flag.
    if (item.contains("protection")) {
        if (stringField(item, "protection") != "bindMount") fail("protection", "is not a known value");
        entry.bindMount = true;
    }
    return entry;
}

void take(const Json& item, const std::string& where, ImmutableFlagJournalContents& contents) {
    try {
        contents.entries.push_back(decodeEntry(item));
    } catch (const RecordDecodingError& error) {
        contents.problems.push_back(where + ": " + error.what());
    } catch (const nlohmann::json::exception& error) {
        contents.problems.push_back(where + ": " + error.what());
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One line as an entry's text: without the list's brackets and the comma
// between entries.
std::string_view entryText(std::string_view line) {
    line = trimmed(line);
    if (line.starts_with('[')) line = trimmed(line.substr(1));
    // The closing bracket goes before the comma, so `{...},]` loses both. `[{...},` becomes
    // `{...}`, and a lone `[` or `]` becomes empty.
    if (line.ends_with(']')) line = trimmed(line.substr(0, line.size() - 1));
    if (line.ends_with(',')) line = trimmed(line.substr(0, line.size() - 1));
    return line;
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "unknown-time";
    if (::gmtime_r(&now, &parts)) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// A second name for the damaged file, so that rewriting the journal loses
// nothing: at every moment the journal's name holds one whole file.
std::optional<std::string> keepDamagedCopy(const std::string& path, int& error) {
    const std::string base = path + ".damaged-" + utcStamp();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Two copies in one second get different names: the second ends in `-1`, and up to `-99`
        // is tried.
        const std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::link(path.c_str(), name.c_str()) == 0) {
            // link leaves both names on one inode, so the mode set here shows under the journal's
            // name too until it is replaced.
            const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, 0600);
                ::close(fd);
            }
            return name;
        }
        if (errno != EEXIST) break;
    }
    error = errno;
    return std::nullopt;
}

}  // namespace

ImmutableFlagJournalContents parseImmutableFlagJournal(std::string_view text) {
    ImmutableFlagJournalContents contents;
    const auto whole = Json::parse(text, nullptr, false);
    // parse answers a discarded value instead of throwing, and that is no array; a valid object or
    // number also goes on to the line reading.
    if (whole.is_array()) {
        for (size_t i = 0; i < whole.size(); ++i) take(whole[i], "entry " + std::to_string(i + 1), contents);
        return contents;
    }
    // Recorded even if each line then decodes, so such a file is never taken for an intact one.
    contents.problems.push_back("not a JSON list; read line by line");
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view piece = entryText(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (piece.empty()) continue;
        const std::string where = "line " + std::to_string(number);
        const auto item = Json::parse(piece, nullptr, false);
        if (item.is_discarded())
            contents.problems.push_back(where + ": not JSON");
        else
            take(item, where, contents);
    }
    return contents;
}

std::vector<ImmutableFlagJournalEntry> readImmutableFlagJournal(const std::string& path) {
    const auto text = readStateFile(path, kJournalLimit);
    // No file is an empty journal; problems in one that exists are dropped here.
    if (!text) return {};
    return parseImmutableFlagJournal(*text).entries;
}

void writeImmutableFlagJournal(const std::string& path, const std::vector<ImmutableFlagJournalEntry>& entries) {
    std::string text = "[";
    // dump() without an indent keeps an entry on one line. Two entries give the lines `[`, `{A},`,
    // `{B}`, `]`; none gives `[]`.
    for (size_t i = 0; i < entries.size(); ++i) text += (i == 0 ? "\n" : ",\n") + encodeEntry(entries[i]).dump();
    text += entries.empty() ? "]\n" : "\n]\n";
    replaceStateFile(path, text);
}

ImmutableFlagJournalRecovery recoverImmutableFlagJournal(const std::string& path,
                                                         const ImmutableFlagEnforcer::Log& log) {
    ImmutableFlagJournalContents contents;
    try {
        const auto text = readStateFile(path, kJournalLimit);
        if (!text) return {};
        contents = parseImmutableFlagJournal(*text);
        // True goes with a list that read without a problem; a damaged one answers false even when
        // its rewrite succeeds.
        if (contents.problems.empty()) return {std::move(contents.entries), true};
    } catch (const std::exception& error) {
        // After a failed read the entries are empty, and the rewrite below leaves an empty list
        // beside the kept copy.
        contents.problems.push_back(std::string("cannot be read: ") + error.what());
    }
    try {
        for (const auto& problem : contents.problems) log("Flag journal " + path + ": " + problem);
        int error = 0;
        const auto copy = keepDamagedCopy(path, error);
        if (!copy) {
            log("Cannot keep the damaged flag journal " + path + " (" + std::strerror(error) +
                "); the next change of a flag replaces it");
            // Without a copy the file stays as it is, and the entries read so far are still
            // answered.
            return {std::move(contents.entries), false};
        }
        writeImmutableFlagJournal(path, contents.entries);
        log("Kept the damaged flag journal as " + *copy +
            "; entries read from it: " + std::to_string(contents.entries.size()));
    } catch (const std::exception& error) {
        log(std::string("Cannot rewrite the damaged flag journal: ") + error.what());
    }
    return {std::move(contents.entries), false};
}

}  // namespace tessarine
