/*
 * Turns a notification event into the identifier, title and body shown to the user.
 * importantNotificationMessage chooses by the event's kind and passes counts and reasons to the
 * body helpers, which join sentences from separately localized pieces. The pieces carry their own
 * spaces and full stops, so a change to one must be checked against its neighbours.
 */
#include "app/volumes/important_notification_message.h"

#include "app/volumes/volume_texts.h"

namespace tessarine {
namespace {

// The count is handed over as text, so the key's %lld is filled from a string, not from an
// integer.
std::string countText(std::string_view key, int64_t count) { return formatVolumeText(key, {std::to_string(count)}); }

// In English, a count of 3 with the reason sleep gives "3 encrypted storages remain mounted after
// the Mac went to sleep. Open Tessarine Mount to finish ejecting manually." A count of 1 takes a
// sentence of its own without a number.
std::string ejectionFailureBody(AutomaticEjectionReason reason, int64_t count) {
    const std::string remaining = count == 1 ? std::string(localizedVolumeText("One encrypted storage remains mounted"))
                                             : countText("%lld encrypted storages remain mounted", count);
    return remaining + std::string(localizedVolumeText(" after ")) + automaticEjectionNotificationPhrase(reason) +
           std::string(localizedVolumeText(". Open Tessarine Mount to finish ejecting manually."));
}

std::string restorationFailureBody(int64_t count) {
    const std::string failed =
        count == 1 ? std::string(localizedVolumeText("One previously mounted storage could not be reopened."))
                   : countText("%lld previously mounted storages could not be reopened.", count);
    return failed + std::string(localizedVolumeText(" Open Tessarine Mount to try again."));
}

std::string terminationIssueBody(int64_t failedEjectionCount, bool cleanupDidNotFinish) {
    // Without a failed ejection the cleanup is what remains to report, so cleanupDidNotFinish is
    // not consulted here.
    if (failedEjectionCount <= 0) {
        return std::string(localizedVolumeText(
            "Tessarine Mount could not finish all cleanup before the previous user session ended."));
    }
    // A count of 2 with unfinished cleanup reads "could not safely eject 2 encrypted storage(s) or
    // finish all cleanup before…".
    return countText("Tessarine Mount could not safely eject %lld", failedEjectionCount) +
           std::string(localizedVolumeText(
               cleanupDidNotFinish
                   ? " encrypted storage(s) or finish all cleanup before the previous user session ended."
                   : " encrypted storage(s) before the previous user session ended."));
}

}  // namespace

std::string_view automaticEjectionLogName(AutomaticEjectionReason reason) {
    switch (reason) {
        case AutomaticEjectionReason::screenLocked:
            return "screen lock";
        case AutomaticEjectionReason::sleep:
            return "Mac sleep";
        case AutomaticEjectionReason::sessionSwitch:
            return "user switch";
        case AutomaticEjectionReason::inactivity:
            return "inactivity";
    }
    // Reached by a value outside the enumeration; the cases above all return.
    return "inactivity";
}

// The phrase completes a sentence after " after ", so it has to stay a clause without a capital or
// full stop.
std::string automaticEjectionNotificationPhrase(AutomaticEjectionReason reason) {
    switch (reason) {
        case AutomaticEjectionReason::screenLocked:
            return std::string(localizedVolumeText("the screen was locked"));
        case AutomaticEjectionReason::sleep:
            return std::string(localizedVolumeText("the Mac went to sleep"));
        case AutomaticEjectionReason::sessionSwitch:
            return std::string(localizedVolumeText("the user session changed"));
        case AutomaticEjectionReason::inactivity:
            return std::string(localizedVolumeText("the inactivity limit was reached"));
    }
    return {};
}

ImportantNotificationMessage importantNotificationMessage(const ImportantNotificationEvent& event) {
    using Kind = ImportantNotificationEvent::Kind;
    switch (event.kind) {
        case Kind::automaticEjectionFailed:
            return {"important.automatic-ejection",
                    std::string(localizedVolumeText("Automatic ejection could not finish")),
                    ejectionFailureBody(event.reason, event.count), false};
        case Kind::restorationFailed:
            return {"important.restoration", std::string(localizedVolumeText("Automatic reopening needs attention")),
                    restorationFailureBody(event.count), false};
        case Kind::previousSystemTerminationIssue:
            return {"important.previous-system-termination",
                    std::string(localizedVolumeText("Previous logout needs attention")),
                    terminationIssueBody(event.count, event.cleanupDidNotFinish), false};
        // Title and body come from the event as they stand, with no text lookup here; this is also
        // the one kind whose last field is true.
        case Kind::longOperationFinished:
            return {"important.long-operation", event.title, event.body, true};
        // Leaves the switch for the return below, which therefore also serves a kind value outside
        // the enumeration.
        case Kind::storageWriteFailed:
            break;
    }
    // The request ID makes the identifier differ between requests, while the kinds above use one
    // fixed identifier apiece.
    return {"important.write-failure." + event.requestID.text(),
            std::string(localizedVolumeText("Some changes could not be saved")),
            formatVolumeText("Writes to “%@” failed. Stop writing and close this storage. Files may be incomplete even "
                             "if copying appeared to finish. Check its filesystem before using it again.",
                             {event.storageName}),
            false};
}

}  // namespace tessarine
