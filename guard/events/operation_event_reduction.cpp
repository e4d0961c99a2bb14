/*
 * Turns a permission message about an unlink or a rename into the smaller event that permit checks
 * read, and gives nothing for other messages. Which parent or destination fields are set depends
 * on the kind and on whether the rename would replace an existing file.
 */
#include "guard/events/operation_event_reduction.h"

#include <sys/stat.h>

#include "platform/text/utf8_repair.h"

namespace tessarine {

namespace {

constexpr size_t kLongestEventPath = 4096;

// Only a name the source gave whole, in UTF-8, counts.
std::optional<std::string> wholeText(const std::string& text, bool truncated = false) {
    // Text that repair leaves unchanged was valid UTF-8 already. A text of 4096 bytes still
    // passes, one of 4097 does not.
    if (truncated || text.empty() || text.size() > kLongestEventPath || repairUtf8(text) != text) return std::nullopt;
    return text;
}

}  // namespace

std::optional<StorageGuardOperationEvent> storageGuardOperationEvent(const GuardEventMessage& message) {
    const bool deleting = message.kind == GuardEventKind::unlink;
    if (message.action != GuardEventAction::permission || (!deleting && message.kind != GuardEventKind::rename))
        return std::nullopt;
    StorageGuardOperationEvent event;
    const auto token = message.actor.token.bytes();
    event.peer.assign(token.begin(), token.end());
    event.deleting = deleting;
    event.source = message.target.node();
    event.sourcePath = wholeText(message.target.path, message.target.pathTruncated);
    event.regularSource = S_ISREG(message.target.mode);
    if (deleting) {
        if (message.parentDirectory) event.sourceParent = message.parentDirectory->node();
    } else if (message.destinationExisting) {
        event.destinationPath = wholeText(message.destination.path, message.destination.pathTruncated);
        event.replacement = message.destination.node();
    } else {
        // Without an existing target, the destination node is the directory that receives the
        // file, so the new name travels separately.
        event.destinationParent = message.destination.node();
        event.destinationName = wholeText(message.newName);
    }
    return event;
}

}  // namespace tessarine
