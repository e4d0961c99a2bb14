#pragma once

// Session records the store refuses to read. One such file makes the whole
// inventory of an earlier process's sessions untrusted, and in the
// localReader edition that refuses every local mount. So that this lasts one
// launch only, the recovery moves each unreadable record out of the session
// folder into the sibling folder "NativeTVCSessions-unreadable" (mode 0700,
// which the store never lists), under its own name behind the UTC time. A
// record is never deleted, and a file that failed for a reason outside the
// file itself (an I/O error, a full descriptor table) stays where it is.
// Blocking: never on the main actor.

#include <chrono>
#include <string>
#include <vector>

namespace tessarine {

inline constexpr const char* kUnreadableNativeSessionFolderSuffix = "-unreadable";

struct SetAsideNativeSessionRecord {
    std::string name;  // in the session folder
    std::string path;  // where it is now
};

// The sibling folder of unreadable records, made (mode 0700) when missing;
// EACCES unless it is the user's own folder closed to group and others.
std::string unreadableNativeSessionFolder();

// Moves every "*.json" entry of the session folder that fails the store's
// checks of its name, size, owner or content into the unreadable folder as
// "<yyyyMMdd'T'HHmmss'Z'> <name>" (" 2", " 3" … before the name when that is
// taken; a file there is never replaced). Answers what it moved; throws the
// folder's or a rename's POSIX error, after which the files already moved
// stay moved.
std::vector<SetAsideNativeSessionRecord> setAsideUnreadableNativeSessionRecords(
    std::chrono::system_clock::time_point now);

}  // namespace tessarine
