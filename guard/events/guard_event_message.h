#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "guard/protocol/status_records.h"
#include "platform/ipc/process_token.h"

namespace tessarine {

// Event types by their numbers in the protocol of file-event sources.
namespace guard_event {
constexpr uint32_t kAuthOpen = 1;
constexpr uint32_t kAuthRename = 6;
constexpr uint32_t kAuthUnlink = 8;
constexpr uint32_t kNotifyCreate = 13;
constexpr uint32_t kNotifyMount = 22;
constexpr uint32_t kNotifyUnmount = 23;
constexpr uint32_t kNotifySetAttributeList = 26;
constexpr uint32_t kNotifySetFlags = 28;
constexpr uint32_t kAuthTruncate = 40;

// File flags as messages carry them.
constexpr uint32_t kUserImmutable = 0x2;
constexpr uint32_t kSystemImmutable = 0x20000;
// The common attribute that sets a file's flags.
constexpr uint32_t kCommonAttributeFlags = 0x40000;
// Open flags: everything, and everything but write access.
constexpr uint32_t kAllOpenFlags = 0xFFFFFFFF;
constexpr uint32_t kOpenWriteFlag = 0x2;

// The answer to a response call; anything else is a failed response.
constexpr uint32_t kRespondSuccess = 0;
constexpr uint32_t kAuthAllow = 0;
constexpr uint32_t kAuthDeny = 1;
// Result types of a notification's action.
constexpr uint32_t kResultTypeAuth = 0;
constexpr uint32_t kResultTypeFlags = 1;
}  // namespace guard_event

enum class GuardActionType : uint32_t { auth = 0, notify = 1 };

// A file as an event names it: its path as the source saw it and what
// fstatat said. Flags are the immutable bits above, whatever the platform's.
struct GuardEventFile {
    std::string path;
    bool pathTruncated = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
    int64_t birthSeconds = 0;
    int64_t birthNanoseconds = 0;
    int64_t changeSeconds = 0;
    int64_t changeNanoseconds = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t links = 0;
    int64_t size = 0;
    uint32_t flags = 0;

    // The whole device number, as the index records it (dev_t is 64 bits here).
    StorageGuardNodeID node() const { return {device, inode, birthSeconds, birthNanoseconds}; }
};

// The process behind an event.
struct GuardEventActor {
    ProcessToken token;
    uint32_t rgid = 0;
    uint32_t egid = 0;
    int32_t ppid = 0;
    int32_t processGroup = 0;
    int32_t session = 0;
    // The executable's identity, and whether it is one of the configured client binaries.
    uint64_t executableDevice = 0;
    uint64_t executableInode = 0;
    bool isClient = false;
    // From message version 3.
    int64_t startSeconds = 0;
    int32_t startMicroseconds = 0;
    // From message version 4; absent when the source cannot say.
    std::optional<ProcessToken> parent;
    std::optional<uint64_t> threadId;
    // From message version 2: the controlling terminal, when there is one.
    std::optional<std::pair<uint64_t, uint64_t>> terminal;
};

// One message of a file-event source. Times are CLOCK_MONOTONIC nanoseconds.
struct GuardEventMessage {
    uint32_t version = 0;
    uint64_t deadline = 0;
    int64_t timeSeconds = 0;
    int64_t timeNanoseconds = 0;
    uint64_t machTime = 0;
    uint64_t sequence = 0;        // from version 2
    uint64_t globalSequence = 0;  // from version 4
    GuardActionType action = GuardActionType::auth;
    uint32_t eventType = 0;
    // A notification's outcome: result type and result (auth result or flags).
    uint32_t notifyResultType = guard_event::kResultTypeAuth;
    uint32_t notifyResult = guard_event::kAuthAllow;
    GuardEventActor actor;

    // The event's file: open, truncate and unlink target, rename source,
    // setflags and setattrlist target, created file.
    GuardEventFile target;
    // Unlink: the directory the target is unlinked from, when the source says.
    std::optional<GuardEventFile> parentDirectory;
    // Rename and create: an existing destination file, or a new path.
    bool destinationExisting = false;
    GuardEventFile destination;  // the existing file, or the new path's directory
    std::string newName;
    // Setflags: the requested flags.
    uint32_t requestedFlags = 0;
    // Setattrlist: the attribute list's bitmaps.
    uint32_t attributeBitmapCount = 0;
    uint32_t commonAttributes = 0;
    uint32_t volumeAttributes = 0;
    uint32_t directoryAttributes = 0;
    uint32_t fileAttributes = 0;
    uint32_t forkAttributes = 0;
};

}  // namespace tessarine
