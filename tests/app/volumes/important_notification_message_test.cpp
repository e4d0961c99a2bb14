// The messages of important events, byte for byte.

#include <gtest/gtest.h>

#include "app/volumes/important_notification_message.h"

namespace tessarine {
namespace {

using Event = ImportantNotificationEvent;

// Sets only the fields this kind is tested with; the others keep their defaults. The count picks
// the wording: 1 gives "One encrypted storage remains", while 0 and 3 give the digits with the
// plural.
Event ejectionFailure(AutomaticEjectionReason reason, int64_t count) {
    Event event;
    event.kind = Event::Kind::automaticEjectionFailed;
    event.reason = reason;
    event.count = count;
    return event;
}

// Counts follow the same pattern as for ejection: 1 is written as "One" with a singular noun, 3 as
// a digit with the plural.
Event restorationFailure(int64_t count) {
    Event event;
    event.kind = Event::Kind::restorationFailed;
    event.count = count;
    return event;
}

// The two arguments select the sentence together. With (0, true) only the cleanup is named, with
// (2, false) only the storages, and with (2, true) both are joined by "or". The noun is the fixed
// "storage(s)", so this text does not change with the number.
Event terminationIssue(int64_t count, bool cleanup) {
    Event event;
    event.kind = Event::Kind::previousSystemTerminationIssue;
    event.count = count;
    event.cleanupDidNotFinish = cleanup;
    return event;
}

TEST(ImportantNotificationMessageTest, MessagesAreTheTablesTexts) {
    Event write;
    write.kind = Event::Kind::storageWriteFailed;
    // The angle brackets must come out unchanged, which shows that the name goes into the body
    // without escaping.
    write.storageName = "Work <b>";
    // Given in lower case on purpose: the expected identifier ends with the upper-case form. The
    // parse result is dereferenced unchecked, so the text must stay a valid UUID.
    write.requestID = *Uuid::parse("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");
    struct Row {
        Event event;
        ImportantNotificationMessage message;
    };
    // Identifiers are part of what is checked. All four ejection reasons share one, as do both
    // restoration counts and the three termination rows, whereas a write failure carries its
    // request ID, so failures of different requests stay distinct.
    const std::vector<Row> rows = {
        {ejectionFailure(AutomaticEjectionReason::sleep, 1),
         {"important.automatic-ejection", "Automatic ejection could not finish",
          "One encrypted storage remains mounted after the computer went to sleep. Open Tessarine Mount to finish "
          "ejecting manually.",
          false}},
        {ejectionFailure(AutomaticEjectionReason::screenLocked, 3),
         {"important.automatic-ejection", "Automatic ejection could not finish",
          "3 encrypted storages remain mounted after the screen was locked. Open Tessarine Mount to finish ejecting "
          "manually.",
          false}},
        {ejectionFailure(AutomaticEjectionReason::sessionSwitch, 0),
         {"important.automatic-ejection", "Automatic ejection could not finish",
          "0 encrypted storages remain mounted after the user session changed. Open Tessarine Mount to finish "
          "ejecting manually.",
          false}},
        {ejectionFailure(AutomaticEjectionReason::inactivity, 2),
         {"important.automatic-ejection", "Automatic ejection could not finish",
          "2 encrypted storages remain mounted after the inactivity limit was reached. Open Tessarine Mount to finish "
          "ejecting manually.",
          false}},
        {restorationFailure(1),
         {"important.restoration", "Automatic reopening needs attention",
          "One previously mounted storage could not be reopened. Open Tessarine Mount to try again.", false}},
        {restorationFailure(3),
         {"important.restoration", "Automatic reopening needs attention",
          "3 previously mounted storages could not be reopened. Open Tessarine Mount to try again.", false}},
        {terminationIssue(0, true),
         {"important.previous-system-termination", "Previous logout needs attention",
          "Tessarine Mount could not finish all cleanup before the previous user session ended.", false}},
        {terminationIssue(2, false),
         {"important.previous-system-termination", "Previous logout needs attention",
          "Tessarine Mount could not safely eject 2 encrypted storage(s) before the previous user session ended.",
          false}},
        {terminationIssue(2, true),
         {"important.previous-system-termination", "Previous logout needs attention",
          "Tessarine Mount could not safely eject 2 encrypted storage(s) or finish all cleanup before the previous "
          "user session ended.",
          false}},
        {write,
         {"important.write-failure.0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9", "Some changes could not be saved",
          "Writes to “Work <b>” failed. Stop writing and close this storage. Files may be incomplete even if copying "
          "appeared to finish. Check its filesystem before using it again.",
          false}},
    };
    for (const Row& row : rows) {
        // The rows have no names, so the expected body marks which one failed.
        SCOPED_TRACE(row.message.body);
        // Compares the whole message: identifier, title, body and the closing flag, which is false
        // in every row.
        EXPECT_EQ(importantNotificationMessage(row.event), row.message);
    }
}

// The log has its own short words, separate from the bodies above: sleep is "Mac sleep" here but
// "the computer went to sleep" in the message.
TEST(ImportantNotificationMessageTest, LogNamesKeepTheirWords) {
    EXPECT_EQ(automaticEjectionLogName(AutomaticEjectionReason::screenLocked), "screen lock");
    EXPECT_EQ(automaticEjectionLogName(AutomaticEjectionReason::sleep), "Mac sleep");
    EXPECT_EQ(automaticEjectionLogName(AutomaticEjectionReason::sessionSwitch), "user switch");
    EXPECT_EQ(automaticEjectionLogName(AutomaticEjectionReason::inactivity), "inactivity");
}

}  // namespace
}  // namespace tessarine
