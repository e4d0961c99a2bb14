#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/capture/captured_storage.h"
#include "guard/runtime/mounted_memory.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

// A flag this service set, or a read-only bind mount it made of a file onto
// itself where the file system has no flag, remembered on disk so that it
// can be removed after a crash or by the package's removal.
struct ImmutableFlagJournalEntry {
    StorageGuardNodeID node;
    std::string path;
    std::string bootId;
    // Whose lease the flag was set for; after a restart only that user's
    // mount keeps it (any mount, for root's). Absent in journals written
    // before users were recorded.
    std::optional<uint32_t> user;
    bool bindMount = false;
};

std::string currentBootId();

// Keeps the immutable flag on every protected storage file: set (journal
// first) when a file becomes protected, cleared when it leaves, restored when
// something cleared it behind the service's back. A flag that was there before
// is never journaled nor cleared. Where the file system has no flag, a
// read-only bind mount of the file onto itself takes its place, journaled,
// removed and restored the same way.
class ImmutableFlagEnforcer {
public:
    using Log = std::function<void(const std::string&)>;
    ImmutableFlagEnforcer(std::string journalPath, Log log);
    ~ImmutableFlagEnforcer() = default;

    // Brings the flags in line with `desired`; answers the nodes that could not
    // be protected (their flag is not left set).
    StorageGuardNodeSet apply(const std::vector<std::shared_ptr<const StorageGuardCapturedStorage>>& desired);
    size_t journaledCount() const;
    // Runs `call` with this service's flag on held file `node` cleared, and
    // sets it again on the same file right after, wherever the call left it
    // (a file with no flag of ours is called on as it is). Answers the call's
    // errno, or why the flag could not be cleared.
    int withFlagLifted(const StorageGuardNodeID& node, const std::function<int()>& call);
    // Clears the journaled flags that `stale` names and that no capture holds
    // now, as releaseJournaled does, and drops their entries.
    void releaseStale(const std::function<bool(const ImmutableFlagJournalEntry&)>& stale);

    // Clears every journaled flag (and detaches every journaled bind mount)
    // whose file still is the journaled one and drops its entry; entries
    // naming another file are kept. Answers false
    // when any entry was kept, part of the journal could not be read (what
    // could is still released) or the journal could not be updated.
    static bool releaseAll(const std::string& journalPath, const Log& log);
    // The same, except for entries that `keep` names (the sources of storages
    // still mounted after a restart): their flags and entries stay.
    static bool releaseJournaled(const std::string& journalPath, const Log& log,
                                 const std::function<bool(const ImmutableFlagJournalEntry&)>& keep);

private:
    enum class Kind { flagged, preExisting, readOnlyFileSystem, bound };
    struct Held {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        Kind kind;
        // The root of the bind mount, for `bound` (and a bind made by another).
        UniqueFd bind;
    };
    bool protect(const std::shared_ptr<const StorageGuardCapturedStorage>& captured);
    bool bindProtect(const std::shared_ptr<const StorageGuardCapturedStorage>& captured);
    void keepBound(Held& held);
    // Whether the journal entry may go now (the caller removes it).
    bool unprotect(const Held& held);
    void journalAhead(
        const std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const StorageGuardCapturedStorage>>& wanted);
    void journalAdd(const StorageGuardCapturedStorage& captured, bool bindMount);
    // The held file was moved (a permitted rename): its entry follows it.
    void journalMove(Held& held, const std::shared_ptr<const StorageGuardCapturedStorage>& moved);
    void journalRemove(const StorageGuardNodeID& node);
    void journalRemove(const std::vector<StorageGuardNodeID>& nodes);
    bool journaled(const StorageGuardNodeID& node) const;

    std::string journalPath_;
    Log log_;
    std::string bootId_;
    std::vector<ImmutableFlagJournalEntry> journal_;
    std::map<std::pair<uint64_t, uint64_t>, Held> held_;
};

}  // namespace tessarine
