// Important notifications through dbusmock's notification daemon on a
// private session bus.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDBusArgument>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/settings/important_notification_center.h"
#include "app/settings/live/desktop_notification_hooks.h"
#include "app/settings/live/desktop_notifications.h"
#include "app/settings/live/logind_session.h"
#include "app/settings/pending_important_notification_store.h"
#include "tests/app/settings/live/mock_desktop_buses.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Bus = testing::MockDesktopBuses::Bus;

// This name is both what the mock daemon has to own before startDaemon succeeds and the service
// that shown() asks for its recorded calls.
const QString kDaemon = "org.freedesktop.Notifications";
// Two runs of this executable share this variable: the logout test sets it on the command line of
// the child, and PendingRecordWriter reads the record's path from it. When it is unset that writer
// skips itself, so an ordinary run of all the tests leaves no record behind.
constexpr const char* kPendingRecordFileVariable = "TESSARINE_TEST_PENDING_RECORD_FILE";
const QString kDaemonPath = "/org/freedesktop/Notifications";

// One Notify as the daemon received it.
struct ShownNotification {
    QString application;
    // In Notify, 0 asks for a new notification, while another number names the earlier
    // notification to replace.
    uint replaces = 0;
    QString icon;
    QString summary;
    QString body;
    QVariantMap hints;
    int timeout = 0;
};

// The live hooks with the application's focus as the test sets it.
class FocusedNotificationHooks : public DesktopNotificationHooks {
public:
    // The flag is taken by reference, so a test that flips its own variable changes the focus seen
    // by hooks that already exist. A copy would freeze the value of the moment the hooks were
    // built.
    FocusedNotificationHooks(const bool& active, DesktopNotifications& notifications,
                             const PendingImportantNotificationStore& store,
                             std::function<void(const std::string&)> appendLog)
        : DesktopNotificationHooks(notifications, store, std::move(appendLog)), active_(active) {}
    bool isApplicationActive() override { return active_; }

private:
    const bool& active_;
};

class DesktopNotificationsTest : public ::testing::Test {
protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can count
    // on both buses being connected.
    void SetUp() override {
        if (!buses.skipReason().empty()) GTEST_SKIP() << buses.skipReason();
        ASSERT_EQ(buses.failure(), "");
    }

    // The parameters are a JSON object handed to the mock's template. A failed ASSERT returns from
    // this helper only, so the calling test still carries on to its own checks.
    void startDaemon(const std::string& parameters = "{}") {
        ASSERT_TRUE(buses.startTemplate(Bus::session, "notification_daemon", kDaemon.toStdString(), parameters))
            << buses.failure();
    }

    // Builds the hooks and the centre on first use and keeps them, so all the posts of one test go
    // through the same objects and what they remember lasts between posts. The hooks come first
    // because the centre is constructed from them.
    ImportantNotificationCenter& center() {
        if (!center_) {
            hooks_.emplace(active, notifications, store, [this](const std::string& line) { log.push_back(line); });
            center_.emplace(*hooks_);
        }
        return *center_;
    }

    // waitFor runs an event loop until the task has finished, so a test can read shown() or log
    // straight afterwards without a wait of its own.
    void post(const ImportantNotificationEvent& event) { QCoro::waitFor(center().post(event)); }

    // Asks the mock for the Notify calls it has recorded, oldest first. Each use queries the
    // daemon again and gets the whole list since that daemon started. An error reply gives an
    // empty list, which the size checks in the tests then report.
    std::vector<ShownNotification> shown() const {
        const QDBusMessage reply = buses.mockCall(Bus::session, kDaemon, kDaemonPath, "GetMethodCalls", {"Notify"});
        std::vector<ShownNotification> calls;
        if (reply.type() != QDBusMessage::ReplyMessage) return calls;
        const QDBusArgument array = reply.arguments().at(0).value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            // Each recorded call is a structure of a timestamp and an array of arguments. The time
            // is not used, but it has to be read to reach the arguments behind it.
            qulonglong time = 0;
            QVariantList arguments;
            array.beginStructure();
            array >> time >> arguments;
            array.endStructure();
            ShownNotification call;
            // The positions follow the signature of Notify. Position 5 holds the actions, which no
            // test here looks at, so the reading goes from 4 to 6. QVariantList::value gives an
            // invalid variant past the end, so a shorter call would read as empty strings and
            // zeros.
            call.application = logind::unwrapped(arguments.value(0)).toString();
            call.replaces = logind::unwrapped(arguments.value(1)).toUInt();
            call.icon = logind::unwrapped(arguments.value(2)).toString();
            call.summary = logind::unwrapped(arguments.value(3)).toString();
            call.body = logind::unwrapped(arguments.value(4)).toString();
            // The hints are a dictionary nested inside the argument list, and a plain conversion
            // to a map does not demarshal such a value; qdbus_cast does.
            call.hints = qdbus_cast<QVariantMap>(logind::unwrapped(arguments.value(6)));
            call.timeout = logind::unwrapped(arguments.value(7)).toInt();
            calls.push_back(call);
        }
        array.endArray();
        return calls;
    }

    // The order of these members matters: the store takes its path from the folder and the
    // notifications take their connection from the buses, so both sources must be constructed
    // earlier. Destruction runs backwards, which ends the centre before its hooks and the buses
    // after everything that uses them.
    testing::MockDesktopBuses buses;
    testing::TemporaryFolder folder;
    PendingImportantNotificationStore store{std::filesystem::path(folder.file("PendingImportantNotification.json"))};
    // The second argument comes back as the "desktop-entry" hint that the first test checks.
    DesktopNotifications notifications{buses.connection(Bus::session), "tessarine-mount"};
    std::optional<FocusedNotificationHooks> hooks_;
    std::optional<ImportantNotificationCenter> center_;
    bool active = false;
    std::vector<std::string> log;
};

ImportantNotificationEvent automaticEjectionFailed(AutomaticEjectionReason reason, int64_t count) {
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::automaticEjectionFailed;
    event.reason = reason;
    event.count = count;
    return event;
}

ImportantNotificationEvent writeFailed(const std::string& name, const char* uuid) {
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::storageWriteFailed;
    event.storageName = name;
    // The result of parse is dereferenced unchecked, so the text must be a well-formed UUID. The
    // callers pass literals.
    event.requestID = *Uuid::parse(uuid);
    return event;
}

// Both ejection failures share one identifier although their reasons and counts differ, so the
// second replaces the first. The two write failures carry different names and request IDs and stay
// separate notifications.
TEST_F(DesktopNotificationsTest, OneIdentifierReplacesItsLastNotification) {
    startDaemon();
    post(automaticEjectionFailed(AutomaticEjectionReason::sleep, 1));
    post(automaticEjectionFailed(AutomaticEjectionReason::screenLocked, 3));
    post(writeFailed("A", "8C1E0D4A-53B2-4F7E-9A61-2D3C4B5A6F70"));
    post(writeFailed("B", "0F0E0D0C-0B0A-4908-8706-050403020100"));
    ImportantNotificationEvent finished;
    finished.kind = ImportantNotificationEvent::Kind::longOperationFinished;
    finished.title = "Storage mounted";
    finished.body = "The encrypted storage is ready to use.";
    // With the application in front, the finished operation is not sent to the daemon: five posts
    // leave four calls.
    active = true;
    post(finished);

    const std::vector<ShownNotification> calls = shown();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].application, "Tessarine Mount");
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[0].icon, "");
    EXPECT_EQ(calls[0].summary, "Automatic ejection could not finish");
    EXPECT_EQ(calls[0].body,
              "One encrypted storage remains mounted after the computer went to sleep. Open Tessarine Mount to "
              "finish ejecting manually.");
    EXPECT_EQ(calls[0].hints.value("desktop-entry").toString(), "tessarine-mount");
    // In Notify, -1 leaves the time of expiry to the server.
    EXPECT_EQ(calls[0].timeout, -1);
    // The daemon numbers its notifications from 1.
    EXPECT_EQ(calls[1].replaces, 1u);
    EXPECT_EQ(calls[1].body,
              "3 encrypted storages remain mounted after the screen was locked. Open Tessarine Mount to finish "
              "ejecting manually.");
    EXPECT_EQ(calls[2].replaces, 0u);
    EXPECT_EQ(calls[3].replaces, 0u);
    EXPECT_TRUE(log.empty());

    // The same event is posted again with only the focus changed, so the fifth call shows that
    // focus is read at each post and that the earlier suppression left nothing behind.
    active = false;
    post(finished);
    ASSERT_EQ(shown().size(), 5u);
    EXPECT_EQ(shown()[4].summary, "Storage mounted");
}

// Each row pairs an event with its whole body text. A count of 1 has a wording of its own, while 0
// takes the plural. For the previous logout, a count of 0 with unfinished cleanup names only the
// cleanup, 2 without it names only the storages, and 2 with it names both.
TEST_F(DesktopNotificationsTest, TheTextsArriveAsWritten) {
    startDaemon();
    auto termination = [](int64_t count, bool cleanup) {
        ImportantNotificationEvent event;
        event.kind = ImportantNotificationEvent::Kind::previousSystemTerminationIssue;
        event.count = count;
        event.cleanupDidNotFinish = cleanup;
        return event;
    };
    const std::vector<std::pair<ImportantNotificationEvent, const char*>> rows = {
        {automaticEjectionFailed(AutomaticEjectionReason::inactivity, 0),
         "0 encrypted storages remain mounted after the inactivity limit was reached. Open Tessarine Mount to "
         "finish ejecting manually."},
        {automaticEjectionFailed(AutomaticEjectionReason::sessionSwitch, 1),
         "One encrypted storage remains mounted after the user session changed. Open Tessarine Mount to finish "
         "ejecting manually."},
        {termination(0, true), "Tessarine Mount could not finish all cleanup before the previous user session ended."},
        {termination(2, false),
         "Tessarine Mount could not safely eject 2 encrypted storage(s) before the previous user session ended."},
        {termination(2, true),
         "Tessarine Mount could not safely eject 2 encrypted storage(s) or finish all cleanup before the previous "
         "user session ended."},
    };
    // Each post is awaited before the next starts, so the calls arrive in the order of the rows
    // and can be compared by index.
    for (const auto& [event, body] : rows) post(event);
    const std::vector<ShownNotification> calls = shown();
    ASSERT_EQ(calls.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(calls[i].body.toStdString(), rows[i].second);
    EXPECT_EQ(calls[2].summary, "Previous logout needs attention");
}

TEST_F(DesktopNotificationsTest, MarkupInANameArrivesEscapedOnlyWhereTheServerRendersIt) {
    struct Case {
        const char* parameters;
        const char* written;
    };
    // With the template's default capabilities the name arrives with its markup characters as
    // entities. A daemon that announces only "body" gets the characters as they were typed.
    for (const Case& row : {Case{"{}", "Writes to “&lt;b&gt;A&amp;B&lt;/b&gt;” failed."},
                            Case{"{\"capabilities\": \"body\"}", "Writes to “<b>A&B</b>” failed."}}) {
        SCOPED_TRACE(row.parameters);
        // The daemon of the round before must give up the name before another can own it, and a
        // new daemon starts with an empty record, hence one call per round. The notifications
        // object is the same in both rounds, so the second passes only if the capabilities of the
        // first daemon are not reused.
        buses.stopMocks();
        startDaemon(row.parameters);
        post(writeFailed("<b>A&B</b>", "8C1E0D4A-53B2-4F7E-9A61-2D3C4B5A6F70"));
        const std::vector<ShownNotification> calls = shown();
        ASSERT_EQ(calls.size(), 1u);
        // rfind with position 0 can match only at the start, so this compares the beginning of the
        // body and leaves the text after it open.
        EXPECT_EQ(calls[0].body.toStdString().rfind(row.written, 0), 0u) << calls[0].body.toStdString();
    }
}

TEST_F(DesktopNotificationsTest, WithoutADaemonTheFailureIsLogged) {
    // No mock is started, and the private bus activates no services, so Notify has no receiver and
    // the delivery fails.
    post(automaticEjectionFailed(AutomaticEjectionReason::inactivity, 2));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("important notification delivery failed: ", 0), 0u);
    // A line longer than the prefix shows that some reason follows it, without fixing the wording
    // of the D-Bus error.
    EXPECT_GT(log[0].size(), std::string("important notification delivery failed: ").size());
}

TEST_F(DesktopNotificationsTest, TheRecordOfThePreviousLogoutIsShownAndGone) {
    startDaemon();
    // What the terminating instance left: another run of this executable saves.
    int status = -1;
    // The sharding variables are removed because the child could otherwise leave its one selected
    // test to another shard, and GTEST_OUTPUT because the child would write its report over this
    // run's. The executable is named by this process's number, since /proc/self would mean the
    // program that the shell has started.
    const std::string output = testing::run("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT " +
                                                std::string(kPendingRecordFileVariable) + "=" +
                                                store.filePath()->string() + " /proc/" + std::to_string(getpid()) +
                                                "/exe --gtest_filter=PendingRecordWriter.SavesTheRecordItIsGiven 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << output;
    // Exit status 0 is not enough, because a skipped test also ends with it. The file itself
    // proves that the writer ran.
    ASSERT_TRUE(std::filesystem::exists(*store.filePath())) << output;

    QCoro::waitFor(center().deliverPending());
    const std::vector<ShownNotification> calls = shown();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Previous logout needs attention");
    EXPECT_EQ(calls[0].body,
              "Tessarine Mount could not safely eject 2 encrypted storage(s) before the previous user session "
              "ended.");
    EXPECT_FALSE(std::filesystem::exists(*store.filePath()));
    // The first delivery removed the record, so a second one finds nothing to show and the
    // daemon's count stays at 1.
    QCoro::waitFor(center().deliverPending());
    EXPECT_EQ(shown().size(), 1u);
}

// The terminating instance of the test above, run in a process of its own.
TEST(PendingRecordWriter, SavesTheRecordItIsGiven) {
    const char* file = std::getenv(kPendingRecordFileVariable);
    if (!file) GTEST_SKIP() << "the previous instance of TheRecordOfThePreviousLogoutIsShownAndGone runs it";
    // The values 2 and false are what the parent test reads back as "2 encrypted storage(s)" with
    // no mention of cleanup. The temporary store lives until the end of the whole expression, so
    // it outlasts the task being waited for.
    QCoro::waitFor(PendingImportantNotificationStore(std::filesystem::path(file)).save(2, false));
}

}  // namespace
}  // namespace tessarine
