/*
 * Decides whether an unlink or rename is the one a process was granted. issue() stores an entry,
 * match() tests events against the entries in issue order, and remove() ends an entry and tells
 * whether it was used. Before that scan, match() checks the event against reach_, an index merged
 * from all entries, so code that adds, erases or revokes an entry must call reindex() afterwards.
 * Entries expire lazily, when a call passes in the current time.
 */
#include "guard/runtime/operation_grants.h"

#include <algorithm>

#include "guard/capture/captured_storage.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

namespace {

// Two absent IDs agree; one absent and one present do not.
bool agree(const std::optional<StorageGuardNodeID>& a, const std::optional<StorageGuardNodeID>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The event names the granted source: by its path, or, for an unlink, by the
// same directory and file name reached through another path.
bool sourcePathFits(const StorageGuardOperationEvent& event, const StorageGuardOperationSpec& spec) {
    if (event.sourcePath && *event.sourcePath == spec.sourcePath) return true;
    // With /a/x granted, an unlink of /b/x fits if /b leads to the same directory node. A rename
    // has to name the granted path itself.
    return event.deleting && event.sourceParent && *event.sourceParent == spec.sourceParent && event.sourcePath &&
           lastPathComponent(*event.sourcePath) == lastPathComponent(spec.sourcePath);
}

// Whether the entry has a say in the event, whoever the actor is. The peer is not compared here,
// so another process that touches a frozen node or the granted destination becomes a candidate
// too, and allows() then refuses it.
bool isCandidate(const StorageGuardOperationGrants::Entry& entry, const StorageGuardOperationEvent& event,
                 bool sourceFits) {
    const StorageGuardOperationSpec& spec = entry.spec;
    if (spec.action == StorageGuardOperationSpec::Action::rename && spec.destinationPath) {
        if (event.destinationPath && *event.destinationPath == *spec.destinationPath) return true;
        if (agree(event.destinationParent, spec.destinationParent) && event.destinationName &&
            *event.destinationName == lastPathComponent(*spec.destinationPath))
            return true;
    }
    if (sourceFits) return true;
    return entry.frozen.contains(event.source) || (event.replacement && entry.frozen.contains(*event.replacement));
}

bool allows(const StorageGuardOperationGrants::Entry& entry, const StorageGuardOperationEvent& event, bool sourceFits) {
    const StorageGuardOperationSpec& spec = entry.spec;
    if (event.peer != entry.peer || !sourceFits || !event.regularSource || entry.consumed) return false;
    // The path may lead to a different file by now, so the node has to match as well.
    if (!(event.source == spec.source)) return false;
    switch (spec.action) {
        case StorageGuardOperationSpec::Action::delete_:
            return event.deleting && event.sourceParent && *event.sourceParent == spec.sourceParent;
        case StorageGuardOperationSpec::Action::trash:
            // The actor may choose the name in the granted folder, as long as it is a plain one
            // and no existing file is replaced.
            return !event.deleting && agree(event.destinationParent, spec.destinationParent) && !event.replacement &&
                   event.destinationName && isPlainEntryName(*event.destinationName);
        case StorageGuardOperationSpec::Action::rename:
            if (event.deleting || !spec.destinationPath) return false;
            // A granted replacement must be that very node at the exact path. Without one,
            // replacing any file is refused, and the new name is compared under its parent.
            if (spec.replacement)
                return event.replacement && *event.replacement == *spec.replacement && event.destinationPath &&
                       *event.destinationPath == *spec.destinationPath;
            return !event.replacement && agree(event.destinationParent, spec.destinationParent) &&
                   event.destinationName && *event.destinationName == lastPathComponent(*spec.destinationPath);
    }
    return false;
}

}  // namespace

void StorageGuardOperationGrants::reindex() {
    reach_ = {};
    for (const Entry& entry : entries_) {
        // Revoked entries stay in the index as well. For other processes that costs a scan but
        // gives no verdict, since match() skips such entries unless the peer is theirs.
        reach_.frozen.insert(entry.frozen.begin(), entry.frozen.end());
        reach_.sourceParents.insert(entry.spec.sourceParent);
        reach_.paths.insert(entry.spec.sourcePath);
        if (entry.spec.action == StorageGuardOperationSpec::Action::rename && entry.spec.destinationPath) {
            reach_.paths.insert(*entry.spec.destinationPath);
            if (entry.spec.destinationParent) reach_.renameParents.insert(*entry.spec.destinationParent);
        }
        if (entry.revoked)
            reach_.fencedPeers.insert(entry.peer);
        else
            reach_.firstExpiry = std::min(reach_.firstExpiry, entry.expires);
    }
}

// A superset of the candidates' conditions, so an event out of reach is one
// that the scan would pass over entry by entry.
bool StorageGuardOperationGrants::outOfReach(const StorageGuardOperationEvent& event) const {
    if (reach_.fencedPeers.contains(event.peer)) return false;
    if (reach_.frozen.contains(event.source) || (event.replacement && reach_.frozen.contains(*event.replacement)))
        return false;
    if (event.sourcePath && reach_.paths.contains(*event.sourcePath)) return false;
    if (event.destinationPath && reach_.paths.contains(*event.destinationPath)) return false;
    // Wider than the candidate test, which also compares the file name: with /a/x granted, an
    // unlink of an unfrozen /a/y counts as in reach, and the scan then finds no candidate.
    if (event.deleting && event.sourceParent && reach_.sourceParents.contains(*event.sourceParent)) return false;
    return !event.destinationParent || !reach_.renameParents.contains(*event.destinationParent);
}

void StorageGuardOperationGrants::expire(uint64_t now) {
    // Saves the walk while no live entry is due. An entry issued at 5 s is left alone at 14.9 s
    // and revoked at exactly 15 s; it is not erased, so it goes on refusing its process.
    if (now < reach_.firstExpiry) return;
    for (Entry& entry : entries_)
        if (entry.expires <= now) entry.revoked = true;
    reindex();
}

std::optional<StorageGuardOperationGrants::Entry> StorageGuardOperationGrants::issue(
    const Uuid& owner, const std::vector<uint8_t>& peer, const StorageGuardOperationSpec& spec,
    const StorageGuardNodeSet& frozen, uint64_t now) {
    expire(now);
    if (!frozen.contains(spec.source) || !frozen.contains(spec.sourceParent)) return std::nullopt;
    if (spec.destinationParent && !frozen.contains(*spec.destinationParent)) return std::nullopt;
    if (spec.replacement && !frozen.contains(*spec.replacement)) return std::nullopt;
    if (!spec.isValid()) return std::nullopt;
    // The second test keeps the expiry time from wrapping round to one already past.
    if (peer.size() != ProcessToken::kSize || now > UINT64_MAX - kLifetimeNanoseconds) return std::nullopt;
    if (entries_.size() >= kMaximumEntries) return std::nullopt;
    // Revoked entries count here too, so a process gets no new permit until its old entry is
    // removed. A source or replacement frozen by an earlier entry is turned down because that
    // entry's fence would refuse the operation.
    for (const Entry& entry : entries_) {
        if (entry.peer == peer || entry.frozen.contains(spec.source)) return std::nullopt;
        if (spec.replacement && entry.frozen.contains(*spec.replacement)) return std::nullopt;
    }
    Entry entry{randomUuid(), owner, peer, spec, frozen, now + kLifetimeNanoseconds, false, false};
    entries_.push_back(entry);
    reindex();
    return entry;
}

std::optional<bool> StorageGuardOperationGrants::remove(const Uuid& id, const Uuid& owner) {
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id && e.owner == owner; });
    if (found == entries_.end()) return std::nullopt;
    const bool consumed = found->consumed;
    entries_.erase(found);
    reindex();
    return consumed;
}

void StorageGuardOperationGrants::revoke(const Uuid& id, const Uuid& owner) {
    for (Entry& entry : entries_)
        if (entry.id == id && entry.owner == owner) entry.revoked = true;
    reindex();
}

void StorageGuardOperationGrants::revokeAll() {
    for (Entry& entry : entries_) entry.revoked = true;
    reindex();
}

void StorageGuardOperationGrants::removeAll(const Uuid& owner) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.owner == owner; });
    reindex();
}

bool StorageGuardOperationGrants::involves(uint64_t device, uint64_t inode) const {
    const StorageGuardNodeID node{device, inode, 0, 0};
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.spec.source == node || (entry.spec.replacement && *entry.spec.replacement == node);
    });
}

StorageGuardOperationVerdict StorageGuardOperationGrants::match(const StorageGuardOperationEvent& event, uint64_t now) {
    expire(now);
    if (outOfReach(event)) return StorageGuardOperationVerdict::noVerdict;
    for (Entry& entry : entries_) {
        // A revoked entry looks at the peer alone, so even operations of that process on unrelated
        // files are refused.
        if (entry.revoked) {
            if (entry.peer == event.peer) return StorageGuardOperationVerdict::refuse;
            continue;
        }
        const bool sourceFits = sourcePathFits(event, entry.spec);
        if (!isCandidate(entry, event, sourceFits)) continue;
        // The first candidate decides, and a misfit is not tried against later entries. That
        // includes a used permit: the same unlink seen again is still a candidate, but `consumed`
        // makes allows() say no.
        if (!allows(entry, event, sourceFits)) return StorageGuardOperationVerdict::refuse;
        entry.consumed = true;
        return StorageGuardOperationVerdict::allow;
    }
    return StorageGuardOperationVerdict::noVerdict;
}

}  // namespace tessarine
