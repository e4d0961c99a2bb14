// The storage actions the Nautilus module offers on a selected storage file:
// the built module, asked for items over files of the test's own, starts
// "tessarine-mount --service …" as found on PATH, here a recording stand-in.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/findersync/service/nautilus_module_harness.h"
#include "tests/findersync/service/sidebar_session_bus.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

// The storage menu of a single file, as labels; none when the module offers none.
std::vector<std::string> storageMenuOf(NautilusMenuProvider* provider, GObject* file, std::string* top) {
    // The list holds the file without taking a reference, so freeing the list leaves the file to
    // the caller. The returned items belong to this function and are released one by one.
    GList* files = g_list_append(nullptr, file);
    GList* items = nautilus_menu_provider_get_file_items(provider, files);
    std::vector<std::string> labels;
    // Labels are copied out while the items still exist; top is filled on the way with the label
    // of the parent entry.
    for (const testing::MenuEntry& entry : testing::submenuOf(items, top)) labels.push_back(entry.label);
    g_list_free_full(items, g_object_unref);
    g_list_free(files);
    return labels;
}

// Reads the whole file as text; one that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Checks first which files are offered the menu, then that a double selection gets none, and last
// the exact command behind each item.
TEST(StorageFileNautilusActions, AStorageFileGetsTheActionsAndEachStartsTheApplicationsService) {
    testing::SidebarSessionBus bus;
    if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
    ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    // Set before the session connection is opened and the module is loaded, so that both meet the
    // private bus.
    testing::ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const testing::SessionConnection session;
    ASSERT_TRUE(session.get());
    // The stand-in writes its arguments, one a line, to a file it then renames.
    const std::string record = bus.file("arguments");
    std::filesystem::create_directories(bus.file("bin"));
    const std::string standIn = bus.file("bin/tessarine-mount");
    // The rename happens in one step, so once the record exists it is complete. Without it the
    // wait below could read half the arguments.
    std::ofstream(standIn) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".part' && mv '" << record
                           << ".part' '" << record << "'\n";
    ::chmod(standIn.c_str(), 0755);
    const char* path = std::getenv("PATH");
    environment.set("PATH", bus.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));

    testing::LoadedNautilusModule module;
    ASSERT_EQ(module.failure(), "");
    // Compared as a whole list, so the order of the entries counts as well.
    const std::vector<std::string> actions = {
        "Mount", "Add to Saved Storages", "Change Password", "Move to Trash", "Delete", "Rename", "Replace"};
    // Either the suffix or the MIME type is enough: "Old Backup.TVA" passes by its suffix in any
    // case, "renamed container" by its type. Only the last suffix counts, so "Work.tvc.txt" gets
    // nothing, and neither does a folder named "Folder.tvc".
    const struct {
        const char* name;
        bool directory;
        const char* mime;
        bool offered;
    } files[] = {
        {"Work.tvc", false, "application/octet-stream", true},
        {"Old Backup.TVA", false, "application/octet-stream", true},
        {"renamed container", false, "application/x-tessarine-tvc", true},
        {"archive", false, "application/x-tessarine-tva", true},
        {"notes.txt", false, "text/plain", false},
        {"Work.tvc.txt", false, "text/plain", false},
        {"Folder.tvc", true, "inode/directory", false},
    };
    for (const auto& row : files) {
        SCOPED_TRACE(row.name);
        // The conversion escapes what a URI cannot hold, so "Old Backup.TVA" ends in
        // "Old%20Backup.TVA".
        gchar* uri = g_filename_to_uri(bus.file(row.name).c_str(), nullptr, nullptr);
        GObject* file = testing::harnessFile(uri, row.directory, row.mime);
        g_free(uri);
        std::string top;
        const std::vector<std::string> labels = storageMenuOf(module.provider(), file, &top);
        // Rows without an offer expect an empty list of labels.
        EXPECT_EQ(labels, row.offered ? actions : std::vector<std::string>{});
        if (row.offered) {
            EXPECT_EQ(top, "Tessarine Mount");
        }
        g_object_unref(file);
    }

    // Two storages at once: every action takes one, so none is offered.
    GObject* first = testing::harnessFile("file://" + bus.file("a.tvc"), false, "application/x-tessarine-tvc");
    GObject* second = testing::harnessFile("file://" + bus.file("b.tvc"), false, "application/x-tessarine-tvc");
    GList* both = g_list_append(g_list_append(nullptr, first), second);
    // A null GList is the empty list, so not even a parent entry is present.
    EXPECT_EQ(nautilus_menu_provider_get_file_items(module.provider(), both), nullptr);
    g_list_free(both);
    g_object_unref(second);
    g_object_unref(first);

    // Each item starts the application's service on the file, with no shell
    // between: a name with spaces and quotes stays one argument.
    const std::string storage = bus.file("Tom's \"Work\" $HOME.tvc");
    // The module receives the escaped URI, while the commands below expect the plain path, so its
    // decoding is checked as well.
    gchar* uri = g_filename_to_uri(storage.c_str(), nullptr, nullptr);
    GObject* file = testing::harnessFile(uri, false, "application/octet-stream");
    g_free(uri);
    GList* selection = g_list_append(nullptr, file);
    // Kept until the loop is done, because the entries refer to the menu items inside.
    GList* items = nautilus_menu_provider_get_file_items(module.provider(), selection);
    std::string top;
    const std::vector<testing::MenuEntry> entries = testing::submenuOf(items, &top);
    // In the order of the menu entries. The last four share one service and name the operation
    // before "--", which separates the file from the words ahead of it.
    const std::vector<std::vector<std::string>> commands = {
        {"--service", "mountWithTessarine", "--", storage},
        {"--service", "addToSavedStorages", "--", storage},
        {"--service", "changePasswordWithTessarine", "--", storage},
        {"--service", "storageFileOperationWithTessarine", "trash", "--", storage},
        {"--service", "storageFileOperationWithTessarine", "delete", "--", storage},
        {"--service", "storageFileOperationWithTessarine", "rename", "--", storage},
        {"--service", "storageFileOperationWithTessarine", "replace", "--", storage},
    };
    // The loop indexes both lists together, so a difference in length has to stop the test here.
    ASSERT_EQ(entries.size(), commands.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        SCOPED_TRACE(entries[index].label);
        nautilus_menu_item_activate(entries[index].item);
        // Activation does not wait for the started program, so its record is awaited.
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(record); }));
        std::string expected;
        for (const std::string& argument : commands[index]) expected += argument + "\n";
        EXPECT_EQ(fileText(record), expected);
        // Otherwise the next round would find this record at once and compare the wrong arguments.
        std::filesystem::remove(record);
    }
    g_list_free_full(items, g_object_unref);
    g_list_free(selection);
    g_object_unref(file);
}

}  // namespace
}  // namespace tessarine
