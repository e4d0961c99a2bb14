#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "guard/runtime/immutable_flags.h"

namespace tessarine {

// The flag journal is a JSON list with one entry per line, so that a damaged
// file still gives up every entry whose line is whole. A path that is not
// UTF-8 text is kept as base64 of its bytes ("pathBytes" instead of "path").

struct ImmutableFlagJournalContents {
    std::vector<ImmutableFlagJournalEntry> entries;
    // What could not be read, one description each; empty when all was read.
    std::vector<std::string> problems;
};

// The entries of a journal's text: of a JSON list, every well-formed entry;
// of anything else, every line that is a well-formed entry by itself.
ImmutableFlagJournalContents parseImmutableFlagJournal(std::string_view text);

// The journal's readable entries (none when there is no journal). Throws
// std::system_error when the file cannot be read.
std::vector<ImmutableFlagJournalEntry> readImmutableFlagJournal(const std::string& path);

// Replaces the journal atomically. Throws std::system_error.
void writeImmutableFlagJournal(const std::string& path, const std::vector<ImmutableFlagJournalEntry>& entries);

struct ImmutableFlagJournalRecovery {
    std::vector<ImmutableFlagJournalEntry> entries;
    bool complete = true;
};

// The journal for the service's use; throws nothing but std::bad_alloc. When any of it cannot be
// read, each problem is logged, the original is kept beside it as
// "<path>.damaged-<UTC time>" (mode 0600) and the journal is rewritten with
// the entries that could be read; `complete` is then false.
ImmutableFlagJournalRecovery recoverImmutableFlagJournal(const std::string& path,
                                                         const ImmutableFlagEnforcer::Log& log);

}  // namespace tessarine
