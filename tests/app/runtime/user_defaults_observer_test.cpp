#include "app/runtime/user_defaults_observer.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process/run_process.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Replaces the defaults file the way another process does: python3 writes
// a new file beside it and renames it over the old one.
void rewriteWithPython(const std::filesystem::path& file, const std::string& json) {
    const ProcessResult result =
        runProcess("/usr/bin/python3", {"-c",
                                        "import os,sys; p=sys.argv[1]; t=p+'.new'; open(t,'w').write(sys.argv[2]); "
                                        "os.rename(t,p)",
                                        file.string(), json});
    ASSERT_EQ(result.status, 0) << result.output;
}

struct ObservedDefaults {
    testing::TemporaryFolder folder;
    std::filesystem::path file = std::filesystem::path(folder.path()) / "tessarine" / "defaults.json";
    std::vector<std::string> keys;

    void observe(UserDefaultsObserver& observer) {
        QObject::connect(&observer, &UserDefaultsObserver::changed,
                         [this](const QString& key) { keys.push_back(key.toStdString()); });
    }
    bool waitFor(size_t count) {
        return testing::pumpEventsUntil([&] { return keys.size() >= count; });
    }
};

TEST(UserDefaultsObserver, AnotherProcessesRewriteTellsTheKeysItChanged) {
    ObservedDefaults defaults;
    UserDefaults(defaults.file).set("Kept", 1);
    UserDefaults(defaults.file).set("Changed", "a");
    UserDefaults(defaults.file).set("Removed", true);
    UserDefaultsObserver observer(defaults.file);
    defaults.observe(observer);

    rewriteWithPython(defaults.file, R"({"Kept": 1, "Changed": "b", "Added": [1]})");
    ASSERT_TRUE(defaults.waitFor(3));
    std::sort(defaults.keys.begin(), defaults.keys.end());
    EXPECT_EQ(defaults.keys, (std::vector<std::string>{"Added", "Changed", "Removed"}));

    // The same values again tell nothing; the change after them is told alone.
    defaults.keys.clear();
    rewriteWithPython(defaults.file, R"({"Changed": "b", "Added": [1], "Kept": 1})");
    rewriteWithPython(defaults.file, R"({"Changed": "b", "Added": [1], "Kept": 2})");
    ASSERT_TRUE(defaults.waitFor(1));
    EXPECT_EQ(defaults.keys, (std::vector<std::string>{"Kept"}));
}

TEST(UserDefaultsObserver, OwnWritesAreToldOnce) {
    ObservedDefaults defaults;
    UserDefaultsObserver observer(defaults.file);
    defaults.observe(observer);

    // Written on the observer's thread: told before the write returns.
    UserDefaults(defaults.file).set(UserDefaults::kAllowSMBStorageWrites, true);
    EXPECT_EQ(defaults.keys, (std::vector<std::string>{"AllowSMBStorageWrites"}));
    // Written on another thread: told on the next turn of the main actor.
    std::thread([&] { UserDefaults(defaults.file).set("Other", 1); }).join();
    ASSERT_TRUE(defaults.waitFor(2));
    // A setting that did not change tells nothing; the folder's own news of
    // those writes adds nothing either, as the next change shows.
    UserDefaults(defaults.file).set("Other", 1);
    rewriteWithPython(defaults.file, R"({"AllowSMBStorageWrites": true, "Other": 1, "Last": 0})");
    ASSERT_TRUE(defaults.waitFor(3));
    EXPECT_EQ(defaults.keys, (std::vector<std::string>{"AllowSMBStorageWrites", "Other", "Last"}));
}

}  // namespace
}  // namespace tessarine
