// The library window's model over an in-memory library and scripted panels:
// batches with refusals, selections that lose their entry, the item menus,
// and listings that overlap.

#include "app/ui/library/storage_library_model.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <atomic>
#include <deque>

#include "app/ui/library/saved_storage_library.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/library/in_memory_library_files.h"
#include "tests/app/ui/library/scripted_library_services.h"
#include "tests/support/eventually.h"
#include "tests/support/held_call.h"

namespace tessarine {
namespace {

using Action = StorageLibraryModel::ItemAction;
using Entry = StorageLibraryModel::ItemMenuEntry;
using Mount = StorageLibraryModel::MountState;

// The model with the panels, opens and reveals it asked for.
class LibraryModelTest : public ::testing::Test {
public:
    // services() runs while the fixture is still being built. That works because the members its
    // scripts use are declared before model and so exist already.
    LibraryModelTest() : library(files.hooks()), model(library, true, services()) {}

    // Scripts that record what the model asks for. Each choose request takes the next entry of
    // answers; when none is left it returns no paths, just as a cancelled panel would.
    std::unique_ptr<testing::ScriptedLibraryServices> services() {
        auto made = std::make_unique<testing::ScriptedLibraryServices>();
        // The coroutine reaches the fixture through the captured this. The lambda is stored in the
        // services handed to the model, so the capture remains valid while a choice is under way.
        made->onChoose = [this](StorageLibraryPanel panel) -> QCoro::Task<std::vector<std::string>> {
            panels.push_back(panel);
            std::vector<std::string> chosen;
            if (!answers.empty()) {
                chosen = answers.front();
                answers.pop_front();
            }
            co_return chosen;
        };
        made->onOpenStorage = [this](const StorageURL& url) { opened.push_back(url.path()); };
        made->onRevealFile = [this](const std::string& path) { revealed.push_back(path); };
        return made;
    }
    // Lets events run until the model is idle. It is true at once for a model that has not begun
    // to work, so a test that depends on the work must know that it has started.
    bool settled() {
        return testing::pumpEventsUntil([this] { return !model.isWorking(); });
    }
    // Adds the paths as if the user had picked them in the panel. A failed ASSERT in here leaves
    // only this helper, and the calling test goes on.
    void addThroughPanel(std::vector<std::string> paths) {
        answers.push_back(std::move(paths));
        model.add();
        // Waits for the work to begin, because settled() would already be true of the model while
        // it is still idle.
        ASSERT_TRUE(testing::pumpEventsUntil([this] { return model.isWorking(); }));
        ASSERT_TRUE(settled());
    }
    void reloaded() {
        model.reload();
        ASSERT_TRUE(settled());
    }
    std::vector<std::string> listedPaths() const {
        std::vector<std::string> paths;
        for (const SavedStorageItem& item : model.items()) paths.push_back(item.displayPath());
        return paths;
    }

    testing::InMemoryFiles files;
    SavedStorageLibrary library;
    std::deque<std::vector<std::string>> answers;
    std::vector<StorageLibraryPanel> panels;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
    // Declared last, so it is destroyed first, while the library and the records that its scripts
    // write to still exist.
    StorageLibraryModel model;
};

TEST_F(LibraryModelTest, ABatchKeepsEveryFileTheLibraryTakesAndShowsTheRefusals) {
    files.create("/s/first.tvc", 1);
    files.create("/s/notes.txt", 2);
    files.create("/s/third.tva", 3);
    files.create("/share/remote.tvc", 4);
    files.networkPaths.insert("/share/remote.tvc");
    // The refused file stands between two good ones, which shows that a refusal does not end the
    // batch.
    addThroughPanel({"/s/first.tvc", "/s/notes.txt", "/s/third.tva"});
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].message, "Choose Tessarine storages to add");
    EXPECT_TRUE(panels[0].severalFiles);
    EXPECT_EQ(panels[0].extensions, (std::vector<std::string>{"tvc", "tva"}));
    EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/s/first.tvc", "/s/third.tva"}));
    EXPECT_EQ(model.errorMessage(), "Select a Tessarine .tvc container or .tva archive.");

    // Only the presence of an error is compared, so the "x" below stands for any text at all.
    struct Case {
        std::vector<std::string> chosen;
        std::optional<std::string> error;
        std::vector<std::string> listed;
    };
    const std::vector<std::string> both{"/s/first.tvc", "/s/third.tva"};
    const Case cases[] = {
        // A file listed already passes without a word, and the success clears the old text.
        {{"/s/first.tvc"}, std::nullopt, both},
        // A cancelled panel changes nothing.
        {{}, std::nullopt, both},
        // A refusal of the edition's local-volume check, and one of a file that is gone.
        {{"/share/remote.tvc", "/s/gone.tvc"}, "x", both},
    };
    // The cases share one model and run in order. The first starts with the refusal of notes.txt
    // still shown and must clear it; the cancelled panel then starts without a message and must
    // leave it so.
    for (const Case& c : cases) {
        answers.push_back(c.chosen);
        model.add();
        ASSERT_TRUE(settled());
        EXPECT_EQ(model.errorMessage().has_value(), c.error.has_value()) << c.chosen.size();
        EXPECT_EQ(listedPaths(), c.listed);
    }
    // The two refusals of the last batch are both shown, one per line.
    const std::string shown = model.errorMessage().value_or("");
    // The network file and the missing one each give a text, joined by a line break; a single
    // refusal would have none.
    EXPECT_NE(shown.find('\n'), std::string::npos) << shown;
}

TEST_F(LibraryModelTest, AnEntryThatDisappearsClearsTheSelectionAndAnotherKeepsIt) {
    files.create("/s/a.tvc", 1);
    files.create("/s/b.tvc", 2);
    files.create("/s/c.tvc", 3);
    addThroughPanel({"/s/a.tvc", "/s/b.tvc", "/s/c.tvc"});
    ASSERT_EQ(model.items().size(), 3u);
    const Uuid a = model.items()[0].id;
    const Uuid b = model.items()[1].id;
    const Uuid c = model.items()[2].id;

    model.setSelection(b);
    // Another writer of the library takes the selected entry away.
    QCoro::waitFor(library.remove(b));
    // The removal went straight to the library, so the model drops the entry, and the selection
    // with it, only when it lists again.
    reloaded();
    EXPECT_EQ(model.selection(), std::nullopt);

    // Removing another entry keeps the selection; removing the selected one clears it.
    model.setSelection(c);
    model.remove(a);
    ASSERT_TRUE(settled());
    // The selected entry moves from second place to first when a is removed, so the selection has
    // to follow the identifier and not the position.
    EXPECT_EQ(model.selection(), c);
    model.remove(c);
    ASSERT_TRUE(settled());
    EXPECT_EQ(model.selection(), std::nullopt);
    EXPECT_TRUE(model.items().empty());
}

TEST(StorageLibraryModelRules, ChangePasswordNeedsAWritingEditionNoMountAndASupportedKind) {
    // The storage type is left at its default, which the rows count as the container kind; the
    // copy below differs only in being an archive.
    SavedStorageItem container;
    container.url = StorageURL::fileURL("/s/a.tvc");
    SavedStorageItem archive = container;
    archive.storageType = StorageCreationType::archive;
    struct Case {
        const SavedStorageItem* item;
        Mount mount;
        bool supportsTVA;
        bool writes;
        bool offered;
    };
    // Starting from an offered row, one condition changes at a time. Losing archive support rules
    // out the archive but not the container, mounting blocks as much as mounted does, and an
    // edition that does not write blocks both kinds.
    const Case cases[] = {
        {&container, Mount::unmounted, true, true, true},   {&archive, Mount::unmounted, true, true, true},
        {&archive, Mount::unmounted, false, true, false},   {&container, Mount::unmounted, false, true, true},
        {&container, Mount::mounted, true, true, false},    {&container, Mount::mounting, true, true, false},
        {&container, Mount::unmounted, true, false, false}, {&archive, Mount::unmounted, true, false, false},
    };
    for (const Case& c : cases) {
        // The rule takes the edition's permission as an argument. This executable's own policy is
        // always false, so the offered rows could not be reached through it.
        EXPECT_EQ(StorageLibraryModel::mayChangePassword(*c.item, c.mount, c.supportsTVA, c.writes), c.offered)
            << int(c.mount) << c.supportsTVA << c.writes;
    }
    // This executable is the shipped edition, which never writes a storage.
    EXPECT_FALSE(StorageBuildPolicy::allowsContainerMutations());
}

TEST_F(LibraryModelTest, TheMenusFollowTheEntryItsMountAndTheEdition) {
    const int kept = files.create("/s/kept.tvc", 1);
    const int lost = files.create("/s/lost.tvc", 2);
    addThroughPanel({"/s/kept.tvc", "/s/lost.tvc"});
    (void)kept;
    // With the file gone, neither the bookmark nor the last known path leads anywhere, and the
    // next listing marks the entry as missing.
    files.remove(lost);
    reloaded();
    ASSERT_EQ(model.items().size(), 2u);
    // Copies, because later listings replace the model's items while the cases below still point
    // at these two.
    const SavedStorageItem available = model.items()[0];
    const SavedStorageItem missing = model.items()[1];
    ASSERT_TRUE(missing.isMissing());

    struct Case {
        const SavedStorageItem* item;
        Mount mount;
        std::vector<Entry> menu;
    };
    // A missing entry has the same menu whatever its mount state. For an available one, changing
    // the password is listed but disabled, since this edition does not write, and closing is
    // offered only when mounted, not while mounting.
    const Case cases[] = {
        {&missing, Mount::unmounted, {{Action::locate, true}, {Action::remove, true}}},
        {&missing, Mount::mounted, {{Action::locate, true}, {Action::remove, true}}},
        {&available,
         Mount::unmounted,
         {{Action::open, true}, {Action::changePassword, false}, {Action::showSource, true}, {Action::remove, true}}},
        {&available,
         Mount::mounted,
         {{Action::open, true},
          {Action::close, true},
          {Action::changePassword, false},
          {Action::showSource, true},
          {Action::remove, true}}},
        {&available,
         Mount::mounting,
         {{Action::open, true}, {Action::changePassword, false}, {Action::showSource, true}, {Action::remove, true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(model.itemMenu(*c.item, c.mount), c.menu) << int(c.mount);

    // A missing entry cannot be opened, shown or re-keyed.
    QCoro::waitFor(model.open(missing));
    // The refusal is shown as a message and the model is idle again; the open script was not
    // called.
    EXPECT_EQ(model.errorMessage(), "The selected storage file could not be found.");
    QCoro::waitFor(model.showSource(missing));
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(model.isWorking());

    // "Locate…" asks for a file of the entry's kind and points the entry at it.
    files.create("/t/found.tvc", 2);
    // The answer has to be queued before locate() asks for a file, or the panel would count as
    // cancelled.
    answers.push_back({"/t/found.tvc"});
    model.locate(missing);
    // Waits for the result itself, because the model was idle a moment ago and settled() might
    // return before the work begins.
    ASSERT_TRUE(
        testing::pumpEventsUntil([this] { return model.items().size() == 2 && !model.items()[1].isMissing(); }));
    ASSERT_TRUE(settled());
    // The panel names the file by the entry's last known path, as it has no current one.
    EXPECT_EQ(panels.back().message, "Locate lost.tvc");
    EXPECT_FALSE(panels.back().severalFiles);
    EXPECT_EQ(panels.back().extensions, std::vector<std::string>{"tvc"});
    // The success also clears the message left by the attempt to open the missing entry.
    EXPECT_EQ(model.errorMessage(), std::nullopt);
}

TEST_F(LibraryModelTest, OpenAndShowSourceActOnTheFreshEntry) {
    const int moved = files.create("/s/old.tvc", 1);
    addThroughPanel({"/s/old.tvc"});
    // A copy of the entry as the window would hold it; it goes on saying "/s/old.tvc" after the
    // move.
    const SavedStorageItem listed = model.items().front();
    // The file moves; the entry handed in is the stale one of the window.
    files.move(moved, "/s/new.tvc");
    QCoro::waitFor(model.open(listed));
    // The new path can come only from looking the entry up again, since the one passed in still
    // has the old path.
    EXPECT_EQ(opened, std::vector<std::string>{"/s/new.tvc"});
    QCoro::waitFor(model.showSource(listed));
    EXPECT_EQ(revealed, std::vector<std::string>{"/s/new.tvc"});
    // The fresh lookup also updates the model's own list, without a separate reload.
    EXPECT_EQ(model.items().front().displayPath(), "/s/new.tvc");
    EXPECT_FALSE(model.isWorking());
}

TEST_F(LibraryModelTest, OverlappingListingsEndWithTheNewerAndStayWorkingUntilTheLast) {
    files.create("/s/a.tvc", 1);
    files.create("/s/b.tvc", 2);
    addThroughPanel({"/s/a.tvc", "/s/b.tvc"});
    const Uuid b = model.items()[1].id;

    testing::HeldCall held;
    // exchange() is true for the first caller only, so one bookmark is held and the later ones
    // pass. It is atomic because the hook runs on the library's queue while the test runs here.
    std::atomic<bool> holdNext{true};
    files.beforeResolve = [&] {
        if (holdNext.exchange(false)) held.enter();
    };
    struct Seen {
        size_t items;
        bool working;
    };
    // One sample for each change the model announces, taken at that moment: the number of entries
    // and whether it still claims to be working.
    std::vector<Seen> seen;
    QObject::connect(&model, &StorageLibraryModel::changed, [&] {
        seen.push_back({model.items().size(), model.isWorking()});
    });

    model.reload();
    // Once the first listing is held inside a bookmark, the calls that follow are certain to
    // overlap it.
    ASSERT_TRUE(testing::eventually([&] { return held.entered() == 1; }));
    // A reload meanwhile is dropped; a removal is not.
    model.reload();
    model.remove(b);
    held.release();
    ASSERT_TRUE(settled());

    // The older listing was started when both entries existed, so ending with one shows that its
    // result did not replace the newer one.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/s/a.tvc"});
    ASSERT_FALSE(seen.empty());
    // Each announcement but the last must say that work goes on; an idle one in between would mean
    // that the model reported the end too early. Writing i + 1 also keeps the unsigned size from
    // wrapping.
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].working) << i;
    EXPECT_FALSE(seen.back().working);
    // The hook refers to locals of this test, which are gone before the fixture's files and
    // library are.
    files.beforeResolve = nullptr;
}

TEST_F(LibraryModelTest, AChangeAnnouncedWhileWorkingIsListedOnceTheWorkEnds) {
    files.create("/s/a.tvc", 1);
    files.create("/s/b.tvc", 2);
    addThroughPanel({"/s/a.tvc", "/s/b.tvc"});

    testing::HeldCall held;
    std::atomic<bool> holdNext{true};
    // Counts the bookmarks resolved, which is one for each entry in each listing, so the total
    // tells how many listings ran.
    std::atomic<int> resolved{0};
    files.beforeResolve = [&] {
        // Counted before the hold, so the bookmark that waits is part of the total.
        ++resolved;
        if (holdNext.exchange(false)) held.enter();
    };
    model.reload();
    ASSERT_TRUE(testing::eventually([&] { return held.entered() == 1; }));
    // The running listing may have read the files before the change: one
    // more follows it, and two announcements make one listing.
    model.reloadForChange();
    model.reloadForChange();
    held.release();
    ASSERT_TRUE(settled());
    // Two for the held listing and two for the single one that follows. A listing for each
    // announcement would give 6, and none at all would leave 2.
    EXPECT_EQ(resolved.load(), 4) << "two listings of two entries";

    model.reloadForChange();
    ASSERT_TRUE(settled());
    // The earlier 4 and one more listing of two entries.
    EXPECT_EQ(resolved.load(), 6) << "an idle model lists at once";
    files.beforeResolve = nullptr;
}

}  // namespace
}  // namespace tessarine
