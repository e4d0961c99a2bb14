#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "guard/protocol/status_records.h"
#include "platform/ipc/process_token.h"

namespace tessarine {

// What a message reports. Permission kinds are the calls a fanotify-style
// source asks about before they happen; the others are notifications. The
// numbers are the ones the AUTH and file-flags lines write.
enum class GuardEventKind : uint32_t {
    open = 1,     // openat: answered with the access the open may keep
    rename = 6,   // renameat2
    unlink = 8,   // unlinkat
    create = 13,  // a file was created
    mount = 22,   // the mount table changed
    unmount = 23,
    // Several of a file's attributes set in one call, its flags among them
    // or not (as FS_IOC_FSSETXATTR does); no source of this platform delivers it.
    setAttributes = 26,
    setFlags = 28,  // FS_IOC_SETFLAGS
    truncate = 40,  // truncate
};

// A permission message waits for its answer; a notification reports what happened.
enum class GuardEventAction : uint32_t { permission = 0, notification = 1 };

namespace guard_event {
// The access an open may keep: all of it, and the bit that is write access.
constexpr uint32_t kAllOpenFlags = 0xFFFFFFFF;
constexpr uint32_t kOpenWriteFlag = 0x2;
// The answer to a response call; anything else is a failed response.
constexpr uint32_t kRespondSuccess = 0;
}  // namespace guard_event

// The locks of a file. Linux has one, the immutable flag (FS_IMMUTABLE_FL,
// which only CAP_LINUX_IMMUTABLE sets or clears); the flag rules also tell
// apart a lock the file's owner may lift, which no Linux file system has.
struct GuardFileLocks {
    bool immutable = false;
    bool ownerLock = false;

    bool any() const noexcept { return immutable || ownerLock; }
};

// A file as an event names it: its path as the source saw it and what
// statx said.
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
    GuardFileLocks locks{};

    // The whole device number, as the index records it (dev_t is 64 bits here).
    StorageGuardNodeID node() const { return {device, inode, birthSeconds, birthNanoseconds}; }
};

// The process behind an event. What a source cannot say stays absent.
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
    // When the process started (realtime seconds and microseconds).
    struct Start {
        int64_t seconds = 0;
        int32_t microseconds = 0;
    };
    std::optional<Start> start;
    std::optional<ProcessToken> parent;
    std::optional<uint64_t> threadId;
    // The controlling terminal's device and inode, when there is one.
    std::optional<std::pair<uint64_t, uint64_t>> terminal;
};

// How the operation a notification reports was answered: allowed or denied,
// or with the open flags it was granted.
struct GuardEventOutcome {
    bool flagsGranted = false;
    bool allowed = true;
    uint32_t grantedFlags = 0;
};

// The attributes a setAttributes call sets, as the flag lines number them:
// how many groups the selection has, and its common group, where
// kFlagsAttribute is the flags.
struct GuardAttributeSelection {
    static constexpr uint32_t kFlagsAttribute = 0x40000;
    uint32_t groups = 0;
    uint32_t common = 0;
};

// One message of a file-event source.
struct GuardEventMessage {
    GuardEventAction action = GuardEventAction::permission;
    GuardEventKind kind = GuardEventKind::open;
    // CLOCK_MONOTONIC nanoseconds: when it happened, and when a permission
    // message must be answered by.
    uint64_t monotonicNanoseconds = 0;
    uint64_t deadline = 0;
    // The source's count of messages of this kind, and of all its messages.
    std::optional<uint64_t> sequence;
    std::optional<uint64_t> globalSequence;
    GuardEventOutcome outcome;  // notifications
    GuardEventActor actor;

    // The event's file: open, truncate and unlink target, rename source,
    // setFlags and setAttributes target, created file.
    GuardEventFile target;
    // Unlink: the directory the target is unlinked from, when the source says.
    std::optional<GuardEventFile> parentDirectory;
    // Rename and create: an existing destination file, or a new path.
    bool destinationExisting = false;
    GuardEventFile destination;  // the existing file, or the new path's directory
    std::string newName;
    // SetFlags: the locks asked for.
    GuardFileLocks requestedLocks;
    GuardAttributeSelection attributes;  // setAttributes
};

}  // namespace tessarine
