// tessarine-sidebar as the session bus starts it: the monitored folders follow
// the mounts, the menu follows the snapshot, and its items reach the file
// manager or the application's URL handler.

#include <gtest/gtest.h>

#include "findersync/service/volume_sidebar_bus_service.h"
#include "findersync/volume_sidebar_action_request.h"
#include "findersync/volume_sidebar_store.h"
#include "tests/findersync/fake_storage_mount.h"
#include "tests/findersync/service/sidebar_session_bus.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

// A failed call yields this default state: tag 0, an empty title and no items.
struct MenuReply {
    int64_t tag = 0;
    std::string title;
    // Title and action of each item, in menu order. A separator arrives as a pair of empty
    // strings, as between the two actions of the saved-password menu.
    std::vector<std::pair<std::string, std::string>> items;
};

// Drives the service over the private bus. The bus member is built before SetUp runs, so SetUp
// only has to ask whether it can be used. Signals land in propertyChanges while waitUntil runs the
// main context; method calls go out synchronously through bus.call.
class SidebarServiceTest : public ::testing::Test {
public:
    void SetUp() override {
        if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
        // A failed start leaves no connection, and the subscription below needs one.
        ASSERT_TRUE(bus.failure().empty()) << bus.failure();
        // This process writes snapshots where the service reads them.
        environment.set("XDG_RUNTIME_DIR", bus.file("runtime").c_str());
        // The service gets the same root through the bus's environment. This process needs it too,
        // because VolumeSidebarActionRequest::parse runs here and accepts mounts below this root
        // only.
        environment.set("TESSARINE_MOUNT_ROOT", bus.mountRoot().c_str());
        // Any sender: the service announces its first set before it owns its
        // name. Only the service serves this path on this bus.
        subscription = g_dbus_connection_signal_subscribe(
            bus.connection(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kVolumeSidebarObjectPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer changes) {
                // PropertiesChanged carries the interface name, the changed values and the
                // invalidated names; child 1 is the dictionary of changed values.
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                std::vector<std::string> uris;
                // The lookup gives null when the property is absent or of another type. The signal
                // is still recorded then, with an empty list.
                if (GVariant* value = g_variant_lookup_value(changed, "MonitoredDirectories", G_VARIANT_TYPE("as"))) {
                    GVariantIter list;
                    g_variant_iter_init(&list, value);
                    // The "&s" format borrows each string from the variant, so it is copied into
                    // uris before the variant is released.
                    const char* uri = nullptr;
                    while (g_variant_iter_next(&list, "&s", &uri)) uris.emplace_back(uri);
                    g_variant_unref(value);
                }
                g_variant_unref(changed);
                static_cast<std::vector<std::vector<std::string>>*>(changes)->push_back(uris);
            },
            &propertyChanges, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, where the id is still 0. Otherwise
        // the subscription must end here, since its callback holds a pointer to propertyChanges.
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.connection(), subscription);
    }

    // Reads the property afresh over the bus, which starts the service if it is not running. An
    // empty result stands for an empty set as well as for a failed call.
    std::vector<std::string> monitored() {
        GVariant* reply = bus.call(kVolumeSidebarBusName, kVolumeSidebarObjectPath, "org.freedesktop.DBus.Properties",
                                   "Get", g_variant_new("(ss)", kVolumeSidebarInterface, "MonitoredDirectories"));
        std::vector<std::string> uris;
        if (!reply) return uris;
        GVariant* value = nullptr;
        // Unpacking "v" hands over a reference of its own, so the value is released separately
        // from the reply.
        g_variant_get(reply, "(v)", &value);
        GVariantIter* list = nullptr;
        g_variant_get(value, "as", &list);
        const char* uri = nullptr;
        while (g_variant_iter_next(list, "&s", &uri)) uris.emplace_back(uri);
        g_variant_iter_free(list);
        g_variant_unref(value);
        g_variant_unref(reply);
        return uris;
    }
    // Runs the bus's signals and waits until `done` holds (10 s at most).
    template <class Done>
    bool waitUntil(Done done) {
        // Makes 1000 rounds with a 10 ms pause after each. Arrived signals are dispatched before
        // the condition is tried, so a condition on propertyChanges sees them in the same round;
        // FALSE keeps the iteration from blocking when nothing is pending.
        for (int i = 0; i < 1000; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Asks for the menu over the selected URIs. The tag in the reply has to be handed back to
    // activate, which ties an item to the menu it came from.
    MenuReply menu(const std::vector<std::string>& selected, uint32_t kind = 2) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const std::string& uri : selected) g_variant_builder_add(&uris, "s", uri.c_str());
        // Building the "as" argument consumes the builder, and the call consumes the floating
        // tuple, so neither is freed here.
        GVariant* reply = bus.call(kVolumeSidebarBusName, kVolumeSidebarObjectPath, kVolumeSidebarInterface, "Menu",
                                   g_variant_new("(uass)", kind, &uris, ""));
        MenuReply parsed;
        if (!reply) return parsed;
        GVariantIter* items = nullptr;
        const char* title = nullptr;
        // The title is borrowed from the reply and must be copied before the reply is released;
        // the same holds for the item strings below.
        g_variant_get(reply, "(x&sa(ss))", &parsed.tag, &title, &items);
        parsed.title = title;
        const char* itemTitle = nullptr;
        const char* action = nullptr;
        while (g_variant_iter_next(items, "(&s&s)", &itemTitle, &action)) parsed.items.emplace_back(itemTitle, action);
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return parsed;
    }
    // Returns the D-Bus error name, or an empty string when the call succeeded. Success only means
    // the request was taken: effects such as a started handler come later and must be waited for.
    std::string activate(int64_t tag, const std::string& action) {
        std::string error;
        GVariant* reply = bus.call(kVolumeSidebarBusName, kVolumeSidebarObjectPath, kVolumeSidebarInterface, "Activate",
                                   g_variant_new("(xs)", tag, action.c_str()), &error);
        if (reply) g_variant_unref(reply);
        return error;
    }
    static std::string uriOf(const std::string& path) { return VolumeSidebarBusService::directoryURI(path); }

    // Declared first and so destroyed last, after the environment and the recorded changes.
    testing::SidebarSessionBus bus;
    testing::ScopedEnvironment environment;
    unsigned subscription = 0;
    // The MonitoredDirectories of each PropertiesChanged, in order.
    std::vector<std::vector<std::string>> propertyChanges;
};

// Follows one storage from mount to unmount, checking at each stage the monitored set, the signals
// sent so far and the menu.
TEST_F(SidebarServiceTest, MountsAreMonitoredAndTheirContainersRevealed) {
    ASSERT_TRUE(bus.startFileManager());
    EXPECT_EQ(monitored(), std::vector<std::string>{}) << "the first call starts the service";
    // The bus started the built program as its service file says, with no arguments.
    const pid_t service = bus.servicePid();
    // The /proc paths below need a real process id; servicePid gives -1 when nobody owns the name.
    ASSERT_GT(service, 0);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(service) + "/exe"),
              std::filesystem::path(TESSARINE_SIDEBAR_BINARY));
    // In cmdline each argument ends with a NUL byte, so a program path followed by a single NUL
    // proves that there are no further arguments.
    std::ifstream commandLine("/proc/" + std::to_string(service) + "/cmdline");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(commandLine), {}),
              TESSARINE_SIDEBAR_BINARY + std::string(1, '\0'));
    // Its first reload announces the empty set.
    using Changes = std::vector<std::vector<std::string>>;
    ASSERT_TRUE(waitUntil([&] { return !propertyChanges.empty(); }));
    // The expected value is one entry holding an empty list, which differs from having no entries
    // at all.
    EXPECT_EQ(propertyChanges, Changes{{}});

    const std::string container = bus.file("Work.tvc");
    const std::string point = bus.mountRoot() + "/Work";
    {
        // The storage lives as long as this block. Leaving it destroys the storage, and the checks
        // after the block expect the set to become empty.
        testing::FakeStorageMount storage(container, point);
        ASSERT_TRUE(storage.mounted());
        ASSERT_TRUE(waitUntil([&] { return monitored() == std::vector<std::string>{uriOf(point)}; }));
        // The signal went out before the reply that showed the new set.
        waitUntil([&] { return propertyChanges.size() >= 2; });
        EXPECT_EQ(propertyChanges, (Changes{{}, {uriOf(point)}})) << "one PropertiesChanged for the mount";

        const MenuReply reply = menu({"file://" + point});
        EXPECT_EQ(reply.title, "Tessarine Mount");
        ASSERT_EQ(
            reply.items,
            (std::vector<std::pair<std::string, std::string>>{{"Show Source in File Manager", "showSourceDirectly"}}));
        EXPECT_EQ(activate(reply.tag, "showSourceDirectly"), "");
        ASSERT_TRUE(waitUntil([&] { return !bus.shownItems().empty(); }));
        // The container file is shown, not the mount point that was selected.
        EXPECT_EQ(bus.shownItems(), (std::vector<std::vector<std::string>>{{"file://" + container}}));
        // An action the menu did not offer is refused with an error name, unlike a stale one,
        // which is only logged.
        EXPECT_EQ(activate(reply.tag, "rename"), "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(menu({"file://" + point}, 1).tag, 0) << "another kind of menu";
        EXPECT_EQ(propertyChanges.size(), 2u) << "nothing changed, nothing announced";
    }
    ASSERT_TRUE(waitUntil([&] { return monitored().empty(); }));
    waitUntil([&] { return propertyChanges.size() >= 3; });
    EXPECT_EQ(propertyChanges, (Changes{{}, {uriOf(point)}, {}})) << "one PropertiesChanged for the unmount";
    // The whole run's log names no mount and no source.
    const std::string log = bus.serviceLog();
    EXPECT_NE(log.find("Registered 1 Tessarine volume(s)"), std::string::npos) << log;
    // The file name "" gives the session folder with a trailing slash. The container and the mount
    // point both lie below it, so one search covers both paths.
    EXPECT_EQ(log.find(bus.file("")), std::string::npos) << log;
}

// The storage at "<root>/Work" with a saved password, and its menu.
MenuReply mountedWithSavedPassword(SidebarServiceTest& test, VolumeSidebarSnapshot& snapshot) {
    // Publishes a snapshot for the mounted storage and polls until the menu has three items:
    // reveal, separator and forget. A timeout returns the last reply all the same, so callers
    // check the items themselves.
    const std::string point = test.bus.mountRoot() + "/Work";
    snapshot.authorizationToken = Uuid::parse("1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9").value();
    snapshot.storages = {{point, true, std::nullopt, std::nullopt}};
    writeVolumeSidebarSnapshot(snapshot);
    MenuReply reply;
    test.waitUntil([&] {
        reply = test.menu({"file://" + point});
        return reply.items.size() == 3;
    });
    return reply;
}

TEST_F(SidebarServiceTest, ForgettingGoesToTheApplicationWithTheSnapshotsToken) {
    // Comes before the activation, which needs a handler to be found for the URL scheme.
    bus.registerURLHandler();
    const std::string point = bus.mountRoot() + "/Work";
    testing::FakeStorageMount storage(bus.file("Work.tvc"), point);
    ASSERT_TRUE(storage.mounted());
    VolumeSidebarSnapshot snapshot;
    const MenuReply reply = mountedWithSavedPassword(*this, snapshot);
    EXPECT_EQ(reply.items, (std::vector<std::pair<std::string, std::string>>{
                               {"Show Source in File Manager", "showSourceDirectly"},
                               {"", ""},
                               {"Forget Saved Password\u2026", "forgetSavedPassword"}}));

    EXPECT_EQ(activate(reply.tag, "forgetSavedPassword"), "");
    // Activate returns before the handler has written its file; until then handledURL is empty.
    ASSERT_TRUE(waitUntil([&] { return !bus.handledURL().empty(); })) << bus.serviceLog();
    const std::optional<VolumeSidebarActionRequest> request = VolumeSidebarActionRequest::parse(bus.handledURL());
    ASSERT_TRUE(request) << bus.handledURL();
    EXPECT_EQ(request->action, VolumeSidebarAction::forgetSavedPassword);
    EXPECT_EQ(request->authorizationToken, snapshot.authorizationToken);
    EXPECT_EQ(request->mountPoint, point);

    // A new token: the old menu's item is stale and the handler does not run again.
    std::filesystem::remove(bus.file("handled-url"));
    // Only the first group of the token differs, 2A2E3D4C in place of 1F2E3D4C, while the storage
    // stays the same.
    snapshot.authorizationToken = Uuid::parse("2A2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9").value();
    writeVolumeSidebarSnapshot(snapshot);
    // With an old tag of 5, the wait ends at a menu tagged 7 or higher.
    ASSERT_TRUE(waitUntil([&] { return menu({"file://" + point}).tag > reply.tag + 1; }));
    // The stale item still gets a plain reply; its refusal shows in the log alone.
    EXPECT_EQ(activate(reply.tag, "forgetSavedPassword"), "");
    EXPECT_TRUE(waitUntil(
        [&] { return bus.serviceLog().find("Volume sidebar action has stale menu state") != std::string::npos; }));
    // Leaves time for a handler started by mistake to write its file, which was removed above,
    // before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(bus.file("handled-url")));
}

// Nothing is registered here, and the private XDG folders keep handlers installed on the machine
// out of sight.
TEST_F(SidebarServiceTest, WithoutAHandlerOfTheSchemeNothingIsSent) {
    testing::FakeStorageMount storage(bus.file("Work.tvc"), bus.mountRoot() + "/Work");
    ASSERT_TRUE(storage.mounted());
    VolumeSidebarSnapshot snapshot;
    const MenuReply reply = mountedWithSavedPassword(*this, snapshot);
    // Guards against the helper having timed out without the forget item.
    ASSERT_EQ(reply.items.size(), 3u);
    EXPECT_EQ(activate(reply.tag, "forgetSavedPassword"), "");
    EXPECT_TRUE(waitUntil(
        [&] { return bus.serviceLog().find("Could not dispatch volume sidebar action") != std::string::npos; }));
    EXPECT_FALSE(std::filesystem::exists(bus.file("handled-url")));
}

}  // namespace
}  // namespace tessarine
