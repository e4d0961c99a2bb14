// The sidebar's principal state and its menu, over fake ports: which reload
// wins, when the monitored folders are assigned, which menu a selection gets,
// and what each item does later.

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "findersync/volume_sidebar_extension.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/support/shell_command.h"

namespace tessarine {
// Where the extension's tag counter stands, which no person can move to its end.
struct VolumeSidebarExtensionAccess {
    // Writes the counter directly, so a test can put it on its last value without building that
    // many menus.
    static void setNextMenuTag(VolumeSidebarExtension& extension, int64_t tag) { extension.nextMenuTag_ = tag; }
};

namespace {

const std::string kMenuRoot = "/run/media/u";
const Uuid kMenuToken = Uuid::parse("6B1E2C3D-4F5A-4B6C-9D7E-8F9A0B1C2D3E").value();

// Work that runs only when the test says so.
struct ManualExecutor {
    // Oldest work at the front.
    std::deque<std::function<void()>> queued;
    VolumeSidebarExecutor executor() {
        // The executor keeps a pointer to this object, so whatever holds the executor must be gone
        // before this object is.
        return [this](std::function<void()> work) { queued.push_back(std::move(work)); };
    }
    // The queue is checked again after each piece of work, so work queued by running work is run
    // in the same call.
    void runAll() {
        while (!queued.empty()) {
            // Taken off the queue before it runs, because the work may add to the queue or even
            // call runAll again, as the afterTableRead hook does. Left at the front, it would be
            // run a second time.
            auto work = std::move(queued.front());
            queued.pop_front();
            work();
        }
    }
    // What was queued, last first.
    void runNewestFirst() {
        // Takes the present batch only; work queued while it runs waits for a later call. The
        // clear is needed because a moved-from deque is not guaranteed to be empty.
        std::deque<std::function<void()>> taken = std::move(queued);
        queued.clear();
        for (auto work = taken.rbegin(); work != taken.rend(); ++work) (*work)();
    }
};

class SidebarMenuTest : public ::testing::Test {
protected:
    // The five volumes cover the different cases: Work and Raw are in both the snapshot and the
    // table, Disk is a native volume known from the snapshot alone, and Loose and Odd are in the
    // table alone.
    SidebarMenuTest() {
        snapshot.authorizationToken = kMenuToken;
        snapshot.storages = {{kMenuRoot + "/Work", true, std::nullopt, std::nullopt},
                             {kMenuRoot + "/Disk", false, "/dev/loop4p1",
                              std::vector<VolumeSidebarSnapshot::NativeMount>{{kMenuRoot + "/Disk", "/dev/loop4p1"}}},
                             {kMenuRoot + "/Raw", false, std::nullopt, std::nullopt}};
        // The endings of the source names matter: a .tvc or .tva file can be revealed directly,
        // while an .img file cannot.
        table = mountLine(kMenuRoot + "/Work", "/home/u/Work.tvc") + mountLine(kMenuRoot + "/Raw", "/home/u/Raw.img") +
                mountLine(kMenuRoot + "/Loose", "/home/u/Loose.tva") + mountLine(kMenuRoot + "/Odd", "/home/u/Odd.img");
        VolumeSidebarExtension::Ports ports;
        ports.discovery.loadSnapshot = [this] { return snapshot; };
        ports.discovery.mountTable = [this] {
            // The text is copied before the hook runs, so a hook that changes the table leaves
            // this discovery with the older text.
            auto text = std::make_shared<const std::string>(table);
            // The hook is emptied before it is called. It may start another discovery that reads
            // the table through this same port, and a hook still in place would call itself
            // without end.
            if (const std::function<void()> hook = std::exchange(afterTableRead, nullptr)) hook();
            return text;
        };
        // Says of any path that it is a mount of its own from loop4p1, which matches the device of
        // Disk. Disk therefore counts whenever the snapshot is accepted, whatever the table holds.
        ports.discovery.mountHolding = [](const std::string& path) -> std::optional<MountEntry> {
            MountEntry entry;
            entry.mountPoint = path;
            entry.source = "/dev/loop4p1";
            return entry;
        };
        ports.discovery.mountRoot = [] { return kMenuRoot; };
        ports.discovery.user = 1000;
        ports.host.monitoredDirectories = [this] { return monitored; };
        ports.host.setMonitoredDirectories = [this](const std::set<std::string>& set) {
            monitored = set;
            // Counted because assigning an equal set again would leave monitored looking
            // unchanged.
            ++assignments;
        };
        ports.host.selectedItemURLs = [this] { return selected; };
        ports.host.targetedURL = [this] { return targeted; };
        ports.host.revealFile = [this](const std::string& path) { revealed.push_back(path); };
        // The URL is recorded even when the call is made to fail, so opened lists attempts rather
        // than successes.
        ports.host.openURL = [this](const std::string& url) {
            opened.push_back(url);
            return openSucceeds;
        };
        // Both levels go into one list under a prefix, which lets a test check the level and the
        // order of lines together.
        ports.log.info = [this](const std::string& line) { lines.push_back("info: " + line); };
        ports.log.error = [this](const std::string& line) { lines.push_back("error: " + line); };
        ports.main = main.executor();
        ports.background = background.executor();
        extension = VolumeSidebarExtension::make(std::move(ports));
    }

    // Nothing is escaped here, so points and sources must be free of spaces. The same id in each
    // line does no harm, as volumes are told apart by their mount points.
    static std::string mountLine(const std::string& point, const std::string& source) {
        return "40 1 0:40 / " + point + " ro - fuse.tessarine " + source + " ro,user_id=1000,group_id=1000\n";
    }
    // The background queue has to run first, since the discovery there is what puts its result on
    // the main queue. In the other order the result would stay queued and the state would be
    // unchanged.
    void reload() {
        extension->reloadVolumes();
        background.runAll();
        main.runAll();
    }
    // The path goes into the URL as it is, so it must need no percent-encoding. Each call asks for
    // a new menu: it uses up a tag and makes the items of the menu before it stale.
    std::optional<VolumeSidebarMenu> menuFor(const std::string& mountPoint) {
        selected = std::vector<std::string>{"file://" + mountPoint};
        return extension->menuForMenuKind(VolumeSidebarExtension::kSidebarItemMenu);
    }
    std::string lastLine() const { return lines.empty() ? std::string() : lines.back(); }

    VolumeSidebarSnapshot snapshot;
    std::string table;
    // Runs once, inside the next discovery, right after it read the table.
    std::function<void()> afterTableRead;
    // Empty until the extension first assigns a set.
    std::optional<std::set<std::string>> monitored;
    int assignments = 0;
    std::optional<std::vector<std::string>> selected;
    std::optional<std::string> targeted;
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
    bool openSucceeds = true;
    std::vector<std::string> lines;
    ManualExecutor main;
    ManualExecutor background;
    // Declared last and so released first, while the executors and the fields that its ports reach
    // through this fixture still exist.
    std::shared_ptr<VolumeSidebarExtension> extension;
};

using Action = VolumeSidebarMenuItem::Action;

// A missing menu gives an empty list, so a test that expects items fails on the comparison instead
// of reading an empty optional.
std::vector<Action> actionsOf(const std::optional<VolumeSidebarMenu>& menu) {
    std::vector<Action> actions;
    if (menu)
        for (const VolumeSidebarMenuItem& item : menu->items) actions.push_back(item.action);
    return actions;
}

TEST_F(SidebarMenuTest, ReloadsApplyOnlyTheNewestAndAssignOnlyAChangedSet) {
    // Two reloads whose discoveries both ran: the newer result is applied
    // whichever reaches the main queue first.
    extension->reloadVolumes();
    // Both are requested before either discovery runs, so the first is already outdated when its
    // work starts.
    extension->reloadVolumes();
    ASSERT_EQ(background.queued.size(), 2u);
    background.runAll();
    ASSERT_EQ(main.queued.size(), 1u) << "the older discovery, still waiting, was dropped";
    main.runAll();
    EXPECT_EQ(monitored, (std::set<std::string>{kMenuRoot + "/Work", kMenuRoot + "/Disk", kMenuRoot + "/Raw",
                                                kMenuRoot + "/Loose", kMenuRoot + "/Odd"}));
    // Five volumes are the four from the table and the native Disk. The second number counts the
    // storages in the accepted snapshot: Work, Disk and Raw.
    EXPECT_EQ(lastLine(), "info: Registered 5 Tessarine volume(s); shared-state=3");

    reload();
    EXPECT_EQ(assignments, 1) << "an equal set is not assigned again";
    EXPECT_EQ(lastLine(), "info: Registered 5 Tessarine volume(s); shared-state=3");

    // Discovery drops a snapshot of this version. Disk was known through the snapshot alone and
    // disappears with it, which leaves the four volumes of the table and a shared state of 0.
    snapshot.version = 2;
    reload();
    EXPECT_FALSE(extension->snapshot());
    EXPECT_EQ(lastLine(), "info: Registered 4 Tessarine volume(s); shared-state=0");
}

TEST_F(SidebarMenuTest, AnOlderDiscoveryFinishingLastChangesNothing) {
    // The two tables have no volume in common, so the applied set shows which discovery it came
    // from. Disk is present either way through the snapshot.
    const std::string older =
        mountLine(kMenuRoot + "/Work", "/home/u/Work.tvc") + mountLine(kMenuRoot + "/Loose", "/home/u/Loose.tva");
    const std::string newer = mountLine(kMenuRoot + "/Raw", "/home/u/Raw.img");
    const struct {
        const char* name;
        // Runs both reloads, the first over the older table, and leaves their
        // results on the main queue.
        std::function<void()> run;
        // Releases the main queue.
        std::function<void()> release;
    } rows[] = {
        {"the older discovery ends after the newer one",
         [&] {
             // Runs inside the older discovery, after it has taken its text. The whole newer
             // discovery is nested here, so its result is queued on the main queue first and the
             // older one second.
             afterTableRead = [&] {
                 table = newer;
                 extension->reloadVolumes();
                 background.runAll();
             };
             extension->reloadVolumes();
             background.runAll();
         },
         [&] { main.runAll(); }},
        {"the main queue hands the older result over last",
         [&] {
             // Here the older discovery finishes completely before the newer reload is requested,
             // so the results are queued in their natural order and it is the release that turns
             // them round.
             extension->reloadVolumes();
             background.runAll();
             table = newer;
             extension->reloadVolumes();
             background.runAll();
         },
         [&] { main.runNewestFirst(); }},
    };
    for (const auto& row : rows) {
        table = older;
        // The extension is shared by both rows. The second row ends with the same set as the
        // first, and one assignment is still expected, so the new set has to be compared with what
        // the host reports now, not with what was last assigned.
        monitored.reset();
        assignments = 0;
        lines.clear();
        row.run();
        // With two results waiting, neither discovery was dropped before it ran, so the older one
        // has to be refused on the main queue itself.
        ASSERT_EQ(main.queued.size(), 2u) << row.name << ": both discoveries ran";
        row.release();
        EXPECT_EQ(monitored, (std::set<std::string>{kMenuRoot + "/Disk", kMenuRoot + "/Raw"})) << row.name;
        EXPECT_EQ(extension->sources().size(), 2u) << row.name;
        EXPECT_EQ(assignments, 1) << row.name;
        // Exactly one line: an outdated result is not logged either.
        EXPECT_EQ(lines, std::vector<std::string>{"info: Registered 2 Tessarine volume(s); shared-state=3"})
            << row.name;
    }
}

// The items depend on three things: whether the source file can be revealed directly, whether the
// snapshot lists the volume, and whether it has a saved password.
TEST_F(SidebarMenuTest, EachVolumeGetsItsItems) {
    reload();
    EXPECT_EQ(actionsOf(menuFor(kMenuRoot + "/Work")),
              (std::vector<Action>{Action::showSourceDirectly, Action::separator, Action::forgetSavedPassword}));
    EXPECT_EQ(menuFor(kMenuRoot + "/Work")->items[2].title, "Forget Saved Password\u2026");
    EXPECT_EQ(menuFor(kMenuRoot + "/Work")->items[0].title, "Show Source in File Manager");
    // A native volume has no container path here that could be revealed, so the request goes
    // through the host. Raw gets the same item because its .img source is not revealed directly
    // but the snapshot lists it.
    EXPECT_EQ(actionsOf(menuFor(kMenuRoot + "/Disk")), (std::vector<Action>{Action::showSourceThroughHost}));
    EXPECT_EQ(actionsOf(menuFor(kMenuRoot + "/Raw")), (std::vector<Action>{Action::showSourceThroughHost}));
    EXPECT_EQ(actionsOf(menuFor(kMenuRoot + "/Loose")), (std::vector<Action>{Action::showSourceDirectly}));
    // Listed nowhere and not revealable: no menu, but its tag is taken.
    const int64_t before = extension->nextMenuTag();
    EXPECT_FALSE(menuFor(kMenuRoot + "/Odd"));
    EXPECT_EQ(extension->nextMenuTag(), before + 1);
    // A path not in normal form is matched by its normal form.
    EXPECT_EQ(actionsOf(menuFor(kMenuRoot + "//Loose/.")), (std::vector<Action>{Action::showSourceDirectly}));

    // The same line is logged for each refusal, so the log does not tell which condition failed.
    // The smb row has a path that is registered, which shows that the scheme is checked as well.
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> selection;
        std::string line;
    } refusals[] = {
        {"nothing selected", std::nullopt, "info: Sidebar selection is absent, ambiguous or outside registered mounts"},
        {"two selected", std::vector<std::string>{"file://" + kMenuRoot + "/Work", "file://" + kMenuRoot + "/Raw"},
         "info: Sidebar selection is absent, ambiguous or outside registered mounts"},
        {"outside the root", std::vector<std::string>{"file:///home/u"},
         "info: Sidebar selection is absent, ambiguous or outside registered mounts"},
        {"not mounted", std::vector<std::string>{"file://" + kMenuRoot + "/Gone"},
         "info: Sidebar selection is absent, ambiguous or outside registered mounts"},
        {"not a file URL", std::vector<std::string>{"smb://server" + kMenuRoot + "/Work"},
         "info: Sidebar selection is absent, ambiguous or outside registered mounts"},
    };
    for (const auto& row : refusals) {
        selected = row.selection;
        EXPECT_FALSE(extension->menuForMenuKind(VolumeSidebarExtension::kSidebarItemMenu)) << row.name;
        EXPECT_EQ(lastLine(), row.line) << row.name;
    }
    lines.clear();
    EXPECT_FALSE(extension->menuForMenuKind(1));
    EXPECT_TRUE(lines.empty()) << "another kind of menu is not even logged";

    // The counter cannot go up from here without overflowing a signed number, so no menu is made
    // even for a volume that would otherwise have one.
    VolumeSidebarExtensionAccess::setNextMenuTag(*extension, std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(menuFor(kMenuRoot + "/Work"));
    // The context line is written before the counter is looked at, so it is the last line when the
    // tag runs out.
    EXPECT_NE(lastLine().find("Sidebar context:"), std::string::npos) << "an exhausted counter adds no line";
}

TEST_F(SidebarMenuTest, ItemsActOnTheTargetOfTheLastMenuOnly) {
    reload();
    const VolumeSidebarMenu first = *menuFor(kMenuRoot + "/Work");
    // Building this menu replaces the remembered target, so the tags of the first menu are stale
    // from here on although its volume is still mounted.
    const VolumeSidebarMenu second = *menuFor(kMenuRoot + "/Raw");

    extension->showSourceDirectly(first.items[0].tag);
    EXPECT_EQ(lastLine(), "error: Show command has no current menu target");
    // Index 2, because the separator takes index 1 in the menu of Work.
    extension->forgetSavedPassword(first.items[2].tag);
    EXPECT_EQ(lastLine(), "error: Volume sidebar action has stale menu state");
    EXPECT_TRUE(revealed.empty() && opened.empty());

    extension->showSourceThroughHost(second.items[0].tag);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "tessarinemount://volume-sidebar-action?action=showSource&token=" + kMenuToken.text() +
                             "&mount=" + kMenuRoot + "/Raw");
    // The log gets the action but not the path, which appears as a fixed placeholder.
    EXPECT_EQ(lastLine(), "info: Dispatching showSource for captured menu target <private>");
    openSucceeds = false;
    // The same tag works a second time, as using an item does not use up its target. Only the
    // host's answer differs.
    extension->showSourceThroughHost(second.items[0].tag);
    EXPECT_EQ(lastLine(), "error: Could not dispatch volume sidebar action");

    const VolumeSidebarMenu work = *menuFor(kMenuRoot + "/Work");
    extension->showSourceDirectly(work.items[0].tag);
    EXPECT_EQ(revealed, std::vector<std::string>{"/home/u/Work.tvc"});
    EXPECT_EQ(lastLine(), "info: Revealing source container <private>");

    // Remounted from another file: the captured source is gone.
    table = mountLine(kMenuRoot + "/Work", "/home/u/Other.tvc");
    reload();
    extension->showSourceDirectly(work.items[0].tag);
    EXPECT_EQ(lastLine(), "error: Show command has no current menu target");
    extension->forgetSavedPassword(work.items[2].tag);
    EXPECT_EQ(lastLine(), "error: Volume sidebar action has stale menu state");

    // A new token, then the password forgotten elsewhere.
    const VolumeSidebarMenu again = *menuFor(kMenuRoot + "/Work");
    // The mount and its source are unchanged, so the token captured by the menu is the only thing
    // that no longer matches.
    snapshot.authorizationToken = Uuid::parse("00000000-0000-4000-8000-00000000000A").value();
    reload();
    extension->forgetSavedPassword(again.items[2].tag);
    EXPECT_EQ(lastLine(), "error: Volume sidebar action has stale menu state");
    const VolumeSidebarMenu renewed = *menuFor(kMenuRoot + "/Work");
    // Index 0 is Work. The menu was built with the new token, so the refusal below is due to the
    // missing password alone.
    snapshot.storages[0].hasSavedPassword = false;
    reload();
    opened.clear();
    // The host accepts URLs again, so a failed opening cannot be what stops the next action.
    openSucceeds = true;
    extension->forgetSavedPassword(renewed.items[2].tag);
    EXPECT_EQ(lastLine(), "error: Volume sidebar action has stale menu state");
    // Revealing directly depends on neither the token nor the password, so an item of the same
    // menu still works after its neighbour was refused.
    extension->showSourceDirectly(renewed.items[0].tag);
    EXPECT_EQ(revealed.back(), "/home/u/Other.tvc");
}

TEST_F(SidebarMenuTest, TheContextLineNamesPositionsAndHashesOnly) {
    reload();
    std::vector<std::string> picked;
    // Five paths for a line that lists four at most: all five are counted, but Loose, the last
    // one, gets neither an index nor a hash.
    for (const char* name : {"/Work", "/Raw", "/./Disk", "/Nowhere", "/Loose"})
        picked.push_back("file://" + kMenuRoot + name);
    selected = picked;
    targeted = "file://" + kMenuRoot + "/Raw";
    extension->menuForMenuKind(VolumeSidebarExtension::kSidebarItemMenu);
    // Known paths sorted: Disk, Raw, Work.
    std::string hashes;
    // Hashes are taken of the normal form, so "/./Disk" is expected as "/Disk". The unknown path
    // has index -1 but is still hashed. Against Disk 0, Raw 1, Work 2, the indices come out as
    // 2,1,0,-1.
    for (const char* name : {"/Work", "/Raw", "/Disk", "/Nowhere"}) {
        // Printed without a newline, which would change the digest. The output also carries a file
        // name column, so just the 64 hex digits are kept.
        const std::string digest = testing::run("printf '%s' '" + kMenuRoot + name + "' | sha256sum");
        hashes += (hashes.empty() ? "" : ",") + digest.substr(0, 64);
    }
    ASSERT_GE(lines.size(), 2u);
    // Second to last, because a selection of five is refused and that refusal is logged after the
    // context line.
    EXPECT_EQ(lines[lines.size() - 2],
              "info: Sidebar context: targetIndex=1 selectedCount=5 selectedIndices=2,1,0,-1 "
              "selectionHashes=" +
                  hashes);
}

TEST(SidebarExtensionLifetime, ADiscoveryInFlightOutlivesThePrincipal) {
    // A real thread, unlike the manual executors above, so that the discovery can still be running
    // while the test lets go of the extension.
    SerialQueue worker("sidebar-test-discovery");
    std::mutex mutex;
    std::deque<std::function<void()>> mainQueue;
    VolumeSidebarExtension::Ports ports;
    ports.discovery.loadSnapshot = [] { return std::optional<VolumeSidebarSnapshot>(); };
    ports.discovery.mountTable = [] {
        // Holds the discovery long enough for the reset below to happen while it is in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_shared<const std::string>();
    };
    ports.discovery.mountHolding = [](const std::string&) { return std::optional<MountEntry>(); };
    ports.discovery.mountRoot = [] { return kMenuRoot; };
    ports.host.monitoredDirectories = [] { return std::optional<std::set<std::string>>(); };
    // Fails the test if a result is applied at all, since the extension is released before the
    // main queue runs.
    ports.host.setMonitoredDirectories = [](const std::set<std::string>&) { ADD_FAILURE() << "applied after release"; };
    ports.log.info = [](const std::string&) {};
    ports.log.error = [](const std::string&) {};
    ports.main = [&](std::function<void()> work) {
        // Discovery results are pushed from the worker's thread, while the test reads the queue on
        // its own.
        std::lock_guard lock(mutex);
        mainQueue.push_back(std::move(work));
    };
    ports.background = [&worker](std::function<void()> work) { worker.async(std::move(work)); };
    std::shared_ptr<VolumeSidebarExtension> extension = VolumeSidebarExtension::make(std::move(ports));
    extension->reloadVolumes();
    // Drops the test's own reference while the discovery may be sleeping in the table read.
    extension.reset();
    // The queue runs its work in order, so an empty piece of work returns after the discovery has
    // ended and handed over its result.
    worker.sync([] {});
    std::lock_guard lock(mutex);
    ASSERT_EQ(mainQueue.size(), 1u);
    // The result was still handed over and has to come to nothing when run. The mutex is held
    // here, so this work must not post to the main port, which takes the same mutex.
    mainQueue.front()();
}

}  // namespace
}  // namespace tessarine
