/*
 * Turns notifications about file flags into single lines of key=value fields and passes them to a
 * sink on a serial queue. For each message, observe() first updates the sequence tracker, then has
 * the audit line built, and then queues it if there is room; emit() appends the gap and drop
 * counts and calls the sink. One lock guards the tracker and both counters, and it is not held
 * while a line is built or written.
 */
#include "guard/events/flag_diagnostics.h"

#include <sys/stat.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "guard/capture/captured_storage.h"
#include "platform/log/unified_log.h"

namespace tessarine {

namespace {

// Joins fields with single spaces in the order they are added. Nothing is quoted or escaped, so a
// value with a space would break the line apart; the audit line adds only numbers, booleans and
// fixed words.
class FlagLineFields {
public:
    template <typename Value>
    void add(std::string_view key, Value value) {
        // Booleans need their own branch, as std::to_string would turn them into 1 and 0.
        if constexpr (std::is_same_v<Value, bool>)
            constant(std::string(key) + "=" + (value ? "true" : "false"));
        else
            constant(std::string(key) + "=" + std::to_string(value));
    }
    void text(std::string_view key, std::string_view value) { constant(std::string(key) + "=" + std::string(value)); }
    void constant(const std::string& field) {
        if (!line_.empty()) line_ += ' ';
        line_ += field;
    }
    // The eight fields of a process token; this platform has no pid version,
    // and the group ids travel beside the token where the message has them.
    void token(const std::string& prefix, const ProcessToken& token, std::optional<uint32_t> rgid,
               std::optional<uint32_t> egid) {
        // The prefix keeps two tokens in one line apart: "actor" gives actor_pid, "parent" gives
        // parent_pid.
        add(prefix + "_pid", token.pid);
        text(prefix + "_pidversion", "unavailable");
        add(prefix + "_audit_uid", token.loginuid);
        add(prefix + "_ruid", token.ruid);
        add(prefix + "_euid", token.euid);
        optional(prefix + "_rgid", rgid);
        optional(prefix + "_egid", egid);
        // The cast makes the number signed, so a session id of 4294967295 is written as -1.
        add(prefix + "_audit_session", static_cast<int32_t>(token.sessionid));
    }
    template <typename Value>
    void optional(const std::string& key, std::optional<Value> value) {
        // Tests presence and not the value: a sequence of 0 is written as 0, not as unavailable.
        if (value)
            add(key, *value);
        else
            text(key, "unavailable");
    }
    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(line_); }

private:
    std::string line_;
};

// The last component of a path the message gives whole.
std::optional<std::string_view> flagLineName(const GuardEventFile& file) {
    // A truncated path may have lost its end, so its last component can't be trusted as a name.
    if (file.pathTruncated || file.path.empty() || file.path.size() > 4096) return std::nullopt;
    const std::string_view path = file.path;
    const size_t slash = path.rfind('/');
    // "/a/b.txt" gives "b.txt", a path without a slash is its own name, and one that ends in a
    // slash gives an empty name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Compares the owner's lock alone: a request that changes only the immutable flag reads
// "unchanged".
const char* lockTransition(const GuardFileLocks& current, const GuardFileLocks& requested) {
    if (requested.ownerLock && !current.ownerLock) return "set";
    if (current.ownerLock && !requested.ownerLock) return "clear";
    return "unchanged";
}

// Locks in the numbers the lines have always written: 0x2 the owner's lock,
// 0x20000 the immutable flag.
uint32_t lineFlags(const GuardFileLocks& locks) {
    // The line shows the sum in decimal: both locks together are 0x20002, written as 131074.
    return (locks.ownerLock ? 0x2u : 0u) | (locks.immutable ? 0x20000u : 0u);
}

// The line's message_version, by the fields the message has: 4 with a global
// sequence, 3 with the actor's start, 2 with a sequence, 1 with none.
uint32_t lineMessageVersion(const GuardEventMessage& message) {
    // The tests run from the highest version down, so a message with an actor start but no
    // sequence still counts as 3.
    if (message.globalSequence) return 4;
    if (message.actor.start) return 3;
    return message.sequence ? 2 : 1;
}

}  // namespace

// Gives the count of numbers skipped since the last message of the same kind: 7 followed by 10
// gives "2", and 7 followed by 8 gives "0". A message without a number leaves the remembered one
// as it was.
std::string StorageGuardFlagSequenceTracker::observe(GuardEventKind kind, std::optional<uint64_t> sequence) {
    if (!sequence) return "unavailable";
    const auto previous = last.find(kind);
    if (previous == last.end()) {
        last.emplace(kind, *sequence);
        return "first_observed";
    }
    // The new number is stored even when it went backwards, so counting goes on from there: 10, 4,
    // 6 gives "non_increasing" for 4 and "1" for 6. The comparison must come before the
    // subtraction, which would otherwise wrap around.
    const uint64_t before = std::exchange(previous->second, *sequence);
    if (before >= *sequence) return "non_increasing";
    return std::to_string(*sequence - before - 1);
}

// Gives a line only for a notification of one of three kinds about a regular file that is either
// registered or named like a storage. Every other message yields nothing, which the caller treats
// as nothing to log and not as an error.
std::optional<std::string> storageGuardFlagAuditLine(const GuardEventMessage& message,
                                                     const StorageGuardMountedMemory& memory) {
    if (message.action != GuardEventAction::notification) return std::nullopt;
    const GuardEventFile* file = nullptr;
    const char* kind = nullptr;
    switch (message.kind) {
        case GuardEventKind::create:
            // A creation counts only if the message has the created file and that file already
            // carries a lock.
            if (!message.destinationExisting || !message.destination.locks.any()) return std::nullopt;
            file = &message.destination;
            kind = "created_locked";
            break;
        case GuardEventKind::setAttributes:
            // The call can set many attributes at once; without the flags bit in its mask it did
            // not touch the locks.
            if (!(message.attributes.common & GuardAttributeSelection::kFlagsAttribute)) return std::nullopt;
            file = &message.target;
            kind = "setattrlist_flags";
            break;
        case GuardEventKind::setFlags:
            file = &message.target;
            kind = "setflags";
            break;
        default:
            return std::nullopt;
    }
    if (!S_ISREG(file->mode)) return std::nullopt;
    // The lookup goes by the file's node, so a registered file gets its line even when its path is
    // truncated or its name is no storage name.
    const bool registered = memory.value()->files.contains(file->node());
    const auto name = flagLineName(*file);
    // The name serves this choice alone and is never written, in keeping with path_logged=false
    // below.
    const bool storageNamed = name && isStorageFileName(*name);
    if (!registered && !storageNamed) return std::nullopt;

    const bool setFlags = message.kind == GuardEventKind::setFlags;
    const bool setAttributes = message.kind == GuardEventKind::setAttributes;
    const GuardEventActor& actor = message.actor;
    FlagLineFields line;
    line.constant("schema=1");
    line.constant("event=container_file_flags");
    line.text("kind", kind);
    line.add("event_type", static_cast<uint32_t>(message.kind));
    line.add("message_version", lineMessageVersion(message));
    // One monotonic reading fills three fields: 5250000000 gives 5 seconds, 250000000 nanoseconds,
    // and the whole number as event_mach_time.
    line.add("event_seconds", message.monotonicNanoseconds / 1'000'000'000);
    line.add("event_nanoseconds", message.monotonicNanoseconds % 1'000'000'000);
    line.add("event_mach_time", message.monotonicNanoseconds);
    line.optional("seq", message.sequence);
    line.optional("global_seq", message.globalSequence);
    line.add("device", file->device);
    line.add("inode", file->inode);
    line.add("birth_seconds", file->birthSeconds);
    line.add("birth_nanoseconds", file->birthNanoseconds);
    line.add("ctime_seconds", file->changeSeconds);
    line.add("ctime_nanoseconds", file->changeNanoseconds);
    line.add("file_uid", file->uid);
    line.add("file_gid", file->gid);
    line.add("file_mode", file->mode);
    line.add("file_links", file->links);
    line.add("file_bytes", file->size);
    line.add("registered_source", registered);
    line.add("path_truncated", file->pathTruncated);
    line.constant("path_logged=false");
    line.add("snapshot_flags", lineFlags(file->locks));
    line.add("snapshot_user_locked", file->locks.ownerLock);
    line.add("snapshot_system_locked", file->locks.immutable);
    // Only a setFlags message carries the requested locks. The other kinds say so in words, since
    // a 0 would read as a request to clear everything.
    if (setFlags)
        line.add("requested_flags", lineFlags(message.requestedLocks));
    else
        line.text("requested_flags", "not_exposed");
    if (setAttributes)
        line.add("common_attribute_mask", message.attributes.common);
    else
        line.text("common_attribute_mask", "not_applicable");
    line.text("user_locked_transition", setFlags ? lockTransition(file->locks, message.requestedLocks) : "not_exposed");
    line.token("actor", actor.token, actor.rgid, actor.egid);
    line.add("actor_ppid", actor.ppid);
    line.text("actor_original_ppid", "unavailable");
    line.add("actor_group", actor.processGroup);
    line.add("actor_session", actor.session);
    // Code signing has no counterpart here: its fields stay unavailable.
    line.text("actor_signing_id", "unavailable");
    line.text("actor_team_id", "unavailable");
    line.text("actor_cs_flags", "unavailable");
    line.text("actor_platform_binary", "unavailable");
    line.text("actor_es_client", "unavailable");
    line.add("actor_executable_device", actor.executableDevice);
    line.add("actor_executable_inode", actor.executableInode);
    line.text("actor_cdhash", "unavailable");
    // The set of fields varies: a known start gives two, an unknown one a single field under
    // another key. Readers of the line must go by key, not by position.
    if (!actor.start) {
        line.constant("actor_start=unavailable");
    } else {
        line.add("actor_start_seconds", actor.start->seconds);
        line.add("actor_start_microseconds", actor.start->microseconds);
    }
    if (actor.parent)
        line.token("parent", *actor.parent, std::nullopt, std::nullopt);
    else
        line.constant("parent_audit=unavailable");
    line.constant("responsible_audit=unavailable");
    if (actor.threadId)
        line.add("thread_id", *actor.threadId);
    else
        line.constant("thread_id=unavailable");
    line.text("actor_cs_validation_category", "unavailable");
    line.constant("actor_full_cdhash=unavailable");
    if (actor.terminal) {
        line.add("actor_tty_device", actor.terminal->first);
        line.add("actor_tty_inode", actor.terminal->second);
    } else {
        line.constant("actor_tty=unavailable_or_none");
    }
    if (setAttributes) {
        line.add("attribute_bitmap_count", message.attributes.groups);
        // The record keeps the common group alone, the one that holds the flags.
        for (const char* constant : {"attribute_volume_mask=0", "attribute_directory_mask=0", "attribute_file_mask=0",
                                     "attribute_fork_mask=0"})
            line.constant(constant);
    }
    const GuardEventOutcome& outcome = message.outcome;
    // This type tells which key follows: 1 comes with es_authorized_flags, 0 with es_auth_result,
    // where 0 means allowed and 1 refused.
    line.add("es_result_type", outcome.flagsGranted ? 1u : 0u);
    if (outcome.flagsGranted)
        line.add("es_authorized_flags", outcome.grantedFlags);
    else
        line.add("es_auth_result", outcome.allowed ? 0u : 1u);
    for (const char* constant :
         {"result_semantics=es_authorization_not_syscall_errno", "post_operation_flags=not_sampled",
          "caller_api_variant=not_exposed", "human_intent=not_provided_by_os", "remote_initiator=not_exposed",
          "actor_scope=local_endpoint", "argv_logged=false", "environment_logged=false"})
        line.constant(constant);
    return line.take();
}

StorageGuardFlagDiagnostics::StorageGuardFlagDiagnostics(SerialQueue& queue,
                                                         std::shared_ptr<const StorageGuardMountedMemory> memory,
                                                         Sink sink)
    : queue_(queue), memory_(std::move(memory)), sink_(std::move(sink)) {}

void StorageGuardFlagDiagnostics::observe(const GuardEventMessage& message) {
    if (message.action != GuardEventAction::notification) return;
    // These are the kinds the audit line accepts. A kind added there must be added here too, or
    // its messages never get that far.
    if (message.kind != GuardEventKind::create && message.kind != GuardEventKind::setAttributes &&
        message.kind != GuardEventKind::setFlags)
        return;
    std::string gap;
    {
        std::lock_guard hold(lock_);
        // The number is noted before the file is looked at, so messages that get no line don't
        // count as lost: after 5, 6 and 7, where only 7 concerns a storage, its gap is "0".
        gap = sequences_.observe(message.kind, message.sequence);
    }
    auto line = storageGuardFlagAuditLine(message, *memory_);
    if (!line) return;
    uint64_t droppedBefore = 0;
    {
        std::lock_guard hold(lock_);
        // pending_ counts lines queued but not yet written. At the limit the new line is dropped
        // and the older ones stay, and the drop count stops at its maximum instead of wrapping to
        // 0.
        if (pending_ >= kLimit) {
            if (dropped_ != UINT64_MAX) ++dropped_;
            return;
        }
        ++pending_;
        // The next accepted line takes over the count and resets it: after three drops it reports
        // 3, and the line after it 0.
        droppedBefore = std::exchange(dropped_, 0);
    }
    queue_.async(
        [this, line = std::move(*line), gap = std::move(gap), droppedBefore] { emit(line, gap, droppedBefore); });
}

// The sink runs without the lock, and the line's place is freed only once the sink returns. A slow
// sink therefore leads to dropped lines and does not hold up observe().
void StorageGuardFlagDiagnostics::emit(const std::string& line, const std::string& gap, uint64_t droppedBefore) {
    sink_(line + " kernel_gap_before=" + gap + " local_queue_dropped_before=" + std::to_string(droppedBefore));
    std::lock_guard hold(lock_);
    --pending_;
}

// The sink the daemon passes in; its own category keeps these lines apart from the service's
// "storage-protection" messages.
void flagAuditSink(const std::string& text) {
    unifiedLog("com.ombrix.tessarinemount.guard", "file-flags", LogLevel::notice, text);
}

}  // namespace tessarine
