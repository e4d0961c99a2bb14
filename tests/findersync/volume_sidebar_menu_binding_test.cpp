// The sidebar action URL: its exact form, what decoders make of it, and each
// condition under which none is built.

#include <gtest/gtest.h>

#include "findersync/volume_sidebar_menu_binding.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

const std::string kBindingRoot = "/run/media/u";
// Written in lower case, whereas the URL is expected to carry it in upper case.
const Uuid kBindingToken = Uuid::parse("a3f0c2d4-1b5e-4c6f-8d7a-9e0b1c2d3e4f").value();

// The two things a binding and a URL are checked against, held together so that a test can alter
// one and leave the other.
struct BindingWorld {
    std::optional<VolumeSidebarSnapshot> snapshot;
    VolumeSidebarSources sources;
};

// Snapshot and sources agree on one mount point, so both actions are possible when a password is
// saved. Tests start from this state and break one thing at a time.
BindingWorld worldWith(const std::string& mountPoint, bool saved) {
    BindingWorld world;
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = kBindingToken;
    snapshot.storages = {{mountPoint, saved, std::nullopt, std::nullopt}};
    world.snapshot = snapshot;
    world.sources[mountPoint] = {"/home/u/Work.tvc"};
    return world;
}

TEST(SidebarActionURL, ExactFormDecodedBackByOthers) {
    // The two makers take the root as an argument, but parse is given just the URL, so the
    // variable supplies the same root for this test.
    testing::ScopedEnvironment root("TESSARINE_MOUNT_ROOT", kBindingRoot.c_str());
    // Each special character could spoil a query: "&" would split the item, "#" would end the
    // query, "%" would start an escape, and some decoders read "+" as a space. The accented letter
    // is two bytes in UTF-8 and becomes %C3%A9. Slashes stay as they are.
    const std::string mountPoint = kBindingRoot + "/Work Files & #%\u00e9+x";
    const BindingWorld world = worldWith(mountPoint, true);
    const std::optional<VolumeSidebarMenuBinding> binding =
        makeMenuBinding(mountPoint, world.sources, world.snapshot, kBindingRoot);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->authorizationToken, kBindingToken);
    const std::optional<std::string> url = makeSidebarActionURL(VolumeSidebarAction::forgetSavedPassword,
                                                                world.snapshot, world.sources, *binding, kBindingRoot);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url,
              "tessarinemount://volume-sidebar-action?action=forgetSavedPassword&token=A3F0C2D4-1B5E-4C6F-8D7A-"
              "9E0B1C2D3E4F&mount=/run/media/u/Work%20Files%20%26%20%23%25%C3%A9%2Bx");

    // Python's decoder gives back the exact texts, item by item and in order.
    const std::string decoded = testing::run(
        "python3 -c 'import sys, urllib.parse; q = sys.argv[1].split(\"?\", 1)[1]; "
        "print(\"|\".join(urllib.parse.unquote(i.split(\"=\", 1)[0]) + \"=\" + urllib.parse.unquote(i.split(\"=\", "
        "1)[1]) for i in q.split(\"&\")), end=\"\")' '" +
        *url + "'");
    // The query is split at "&" before anything is decoded, so the escaped "&" in the path stays
    // within its item.
    EXPECT_EQ(decoded, "action=forgetSavedPassword|token=A3F0C2D4-1B5E-4C6F-8D7A-9E0B1C2D3E4F|mount=" + mountPoint);
    const std::optional<VolumeSidebarActionRequest> request = VolumeSidebarActionRequest::parse(*url);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->action, VolumeSidebarAction::forgetSavedPassword);
    EXPECT_EQ(request->authorizationToken, kBindingToken);
    EXPECT_EQ(request->mountPoint, mountPoint);
}

TEST(SidebarActionURL, NoneUnlessEveryConditionHolds) {
    const std::string mountPoint = kBindingRoot + "/Work";
    const BindingWorld base = worldWith(mountPoint, true);
    // Captured once from the intact state. The rows then change the world or a copy of this
    // binding, the way a volume changes while its menu is open.
    const VolumeSidebarMenuBinding binding = *makeMenuBinding(mountPoint, base.sources, base.snapshot, kBindingRoot);
    auto urlFor = [&](const BindingWorld& world, const VolumeSidebarMenuBinding& used, VolumeSidebarAction action) {
        return makeSidebarActionURL(action, world.snapshot, world.sources, used, kBindingRoot);
    };
    // Both actions work on the unchanged state, so a refusal in a row below comes from that row's
    // own change.
    EXPECT_TRUE(urlFor(base, binding, VolumeSidebarAction::showSource));
    EXPECT_TRUE(urlFor(base, binding, VolumeSidebarAction::forgetSavedPassword));

    struct Row {
        const char* name;
        BindingWorld world;
        VolumeSidebarMenuBinding binding;
        VolumeSidebarAction action;
    };
    std::vector<Row> rows;
    {
        BindingWorld world = base;
        world.sources.clear();
        rows.push_back({"unmounted", world, binding, VolumeSidebarAction::showSource});
        // Each row is stored as a copy, so the variable can be set back to the intact state and no
        // change carries over into the next row.
        world = base;
        // Same mount point, other file: the binding captured Work.tvc, so a check of the mount
        // point alone would let this pass.
        world.sources[mountPoint] = {"/home/u/Other.tvc"};
        rows.push_back({"mounted again from another file", world, binding, VolumeSidebarAction::showSource});
        VolumeSidebarMenuBinding untokened = binding;
        untokened.authorizationToken.reset();
        rows.push_back({"no token captured", base, untokened, VolumeSidebarAction::showSource});
        world = base;
        world.snapshot.reset();
        rows.push_back({"no snapshot held", world, binding, VolumeSidebarAction::showSource});
        world = base;
        world.snapshot->authorizationToken = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
        rows.push_back({"a new token", world, binding, VolumeSidebarAction::showSource});
        world = base;
        // The token still matches and the volume is still mounted; just the snapshot's entry for
        // it is missing.
        world.snapshot->storages[0].mountPoint = kBindingRoot + "/Else";
        rows.push_back({"no storage holds the mount point", world, binding, VolumeSidebarAction::showSource});
        // Showing the source from this same state is allowed, as checked after the loop, so the
        // password is a condition of the forget action alone.
        rows.push_back({"forget without a saved password", worldWith(mountPoint, false), binding,
                        VolumeSidebarAction::forgetSavedPassword});
    }
    for (const Row& row : rows) EXPECT_FALSE(urlFor(row.world, row.binding, row.action)) << row.name;
    // Without its saved password the storage still has its source shown.
    EXPECT_TRUE(urlFor(worldWith(mountPoint, false), binding, VolumeSidebarAction::showSource));
}

TEST(SidebarActionURL, BindingsNeedAValidMountPointWithASource) {
    const BindingWorld world = worldWith(kBindingRoot + "/Work", false);
    // The volume is mounted, but the trailing slash is not the normal form and is refused here. A
    // menu selection, by contrast, is brought into normal form first.
    EXPECT_FALSE(makeMenuBinding(kBindingRoot + "/Work/", world.sources, world.snapshot, kBindingRoot));
    EXPECT_FALSE(makeMenuBinding(kBindingRoot + "/Gone", world.sources, world.snapshot, kBindingRoot));
    // Without a snapshot a binding is still made, just with no token. It serves to show the source
    // directly, but no action URL can be built from it, as the "no token captured" row shows.
    const BindingWorld unlisted{std::nullopt, world.sources};
    const std::optional<VolumeSidebarMenuBinding> bare =
        makeMenuBinding(kBindingRoot + "/Work", unlisted.sources, unlisted.snapshot, kBindingRoot);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->authorizationToken);
}

}  // namespace
}  // namespace tessarine
