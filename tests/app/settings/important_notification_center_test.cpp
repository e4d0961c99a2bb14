// The notification centre's rules over fake hooks, and the pending record of
// a real store turned into a notification.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/runtime/blocking_work.h"
#include "app/settings/important_notification_center.h"
#include "tests/support/scripted_notification_hooks.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Event = ImportantNotificationEvent;

// Posts events to an ImportantNotificationCenter whose hooks are scripted by the fixture's fields,
// and checks which messages are delivered and what is logged. An event passes the check for an
// active application, then the permission, then the delivery; a failure at the later two stages
// ends as a log line instead of an exception. Pending records take another way in: the hook takes
// them from a real store in a temporary folder, and the center turns them into messages.
class NotificationCenterTest : public ::testing::Test {
protected:
    NotificationCenterTest() {
        hooks.isApplicationActive = [this] { return active; };
        hooks.authorizationGranted = [this]() -> QCoro::Task<bool> {
            ++authorizationAsks;
            // Thrown inside the coroutine, so the center meets the error when it awaits the
            // answer, as with a notification server that cannot be reached.
            if (authorizationError) throw std::runtime_error(authorizationError);
            co_return granted;
        };
        hooks.deliver = [this](ImportantNotificationMessage message) -> QCoro::Task<> {
            if (deliveryError) throw std::runtime_error(deliveryError);
            delivered.push_back(std::move(message));
            co_return;
        };
        hooks.takePending = [this]() -> QCoro::Task<std::optional<PendingImportantNotificationRecord>> {
            // The work gets its own copy of the store, so it does not reach into the fixture while
            // it runs as blocking work.
            auto take = [store = store] { return store.take(); };
            co_return co_await runBlockingWork(WorkPriority::utility, std::move(take));
        };
        hooks.appendLog = [this](const std::string& line) { log.push_back(line); };
    }

    void post(Event event) {
        // A new center for each call, so nothing can be remembered between calls except through
        // the hooks and the store.
        ImportantNotificationCenter center(hooks.hooks());
        QCoro::waitFor(center.post(std::move(event)));
    }
    void deliverPending() {
        ImportantNotificationCenter center(hooks.hooks());
        QCoro::waitFor(center.deliverPending());
    }

    static Event longOperation() {
        Event event;
        event.kind = Event::Kind::longOperationFinished;
        event.title = "Copy finished";
        event.body = "All files were copied.";
        return event;
    }

    testing::ScriptedNotificationHooks hooks;
    bool active = true;
    bool granted = true;
    int authorizationAsks = 0;
    // Null means that the step does not fail; a text becomes the message of the error thrown
    // there.
    const char* authorizationError = nullptr;
    const char* deliveryError = nullptr;
    std::vector<ImportantNotificationMessage> delivered;
    std::vector<std::string> log;
    testing::TemporaryFolder folder;
    // Has to stay below the folder, whose path it uses while the members are being initialised.
    PendingImportantNotificationStore store{std::filesystem::path(folder.file("Tessarine Mount/Pending.json"))};
};

TEST_F(NotificationCenterTest, OnlyLongOperationsWaitUntilTheApplicationIsInactive) {
    post(longOperation());
    EXPECT_TRUE(delivered.empty());
    // The event is dropped before permission is asked for, so an active application causes no
    // prompt and no log line.
    EXPECT_EQ(authorizationAsks, 0);
    EXPECT_TRUE(log.empty());

    Event restoration;
    // The kind is left at its default, which is delivered as a restoration even though the
    // application is active.
    restoration.count = 2;
    post(restoration);
    active = false;
    post(longOperation());
    // The two messages are the restoration and the second long operation. The one posted while the
    // application was active was not kept for later.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].identifier, "important.restoration");
    EXPECT_EQ(delivered[1], (ImportantNotificationMessage{"important.long-operation", "Copy finished",
                                                          "All files were copied.", true}));
    EXPECT_TRUE(log.empty());
}

TEST_F(NotificationCenterTest, ProblemsGoToTheActivityLog) {
    struct Row {
        bool granted;
        const char* authorizationError;
        const char* deliveryError;
        const char* line;
    };
    // The first row is refused without an error, the second fails while asking for permission and
    // the third while delivering. The last two share one wording with the error's text at the end.
    const std::vector<Row> rows = {
        {false, nullptr, nullptr, "important notification not delivered because permission is disabled"},
        {true, "no notification server", nullptr, "important notification delivery failed: no notification server"},
        {true, nullptr, "the server went away", "important notification delivery failed: the server went away"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Each row sets all three values, so a failure from the previous row cannot carry over.
        granted = row.granted;
        authorizationError = row.authorizationError;
        deliveryError = row.deliveryError;
        log.clear();
        post(Event{});
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(log, std::vector<std::string>{row.line});
    }
}

TEST_F(NotificationCenterTest, ThePreviousLogoutsRecordIsShownOnce) {
    // With no record stored, the center stays silent and does not log the absence as a problem.
    deliverPending();
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(log.empty());

    // Two saves before the record is taken still give a single notification, and it names the
    // count 2 from the second save, not the 0 from the first.
    QCoro::waitFor(store.save(0, true));
    QCoro::waitFor(store.save(2, false));
    deliverPending();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].identifier, "important.previous-system-termination");
    EXPECT_EQ(delivered[0].title, "Previous logout needs attention");
    EXPECT_EQ(delivered[0].body,
              "Tessarine Mount could not safely eject 2 encrypted storage(s) or finish all cleanup before the previous "
              "user session ended.");
    // Taking the record also removes it, so a second call finds nothing, even though it uses a new
    // center.
    deliverPending();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(NotificationCenterTest, AnUnreadableRecordIsLoggedOnceAndDeleted) {
    // The test writes the file itself instead of going through the store's save, so it has to
    // create the folder first.
    std::filesystem::create_directories(store.filePath()->parent_path());
    std::ofstream(*store.filePath()) << "garbage";
    deliverPending();
    ASSERT_EQ(log.size(), 1u);
    // Only the beginning is compared, because the rest describes the read error.
    EXPECT_TRUE(log[0].starts_with("pending important notification could not be read: ")) << log[0];
    // The unreadable file has to be gone after the first attempt; otherwise the same line would be
    // logged again at each call.
    deliverPending();
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace tessarine
