/*
 * Drives the registration check first over hooks that record their calls, then over the live hooks
 * with small shell scripts as hosts. A check captures the installation, loads the stored
 * fingerprint and, if that does not settle it, runs the two registration tools, lists the modules
 * and saves the new fingerprint. The recorded order of calls therefore shows how far a check got
 * and which answers were remembered. Clocks are manual, so the waits between listings cost no real
 * time. The live tests keep settings and hosts in a folder of their own and share state between
 * checks through the stored defaults.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/runtime/next_turn.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/live_fskit_registration_hooks.h"
#include "platform/defaults/user_defaults.h"
#include "platform/edition/application_version.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_environment.h"

namespace {

using tessarine::FSKitRegistrationMaintenance;
using Result = FSKitRegistrationMaintenance::Result;
using Module = FSKitRegistrationMaintenance::Module;
using ModuleList = std::optional<std::vector<Module>>;
using system_test::runTask;

// The fake context repeats these two paths, so by default it passes the scope comparison; a case
// that changes one of them is refused.
const FSKitRegistrationMaintenance::Scope kScope{"/opt/tessarine/bin/tessarine-mount",
                                                 "/opt/tessarine/bin/tessarinefs"};

// Hooks that record their calls; each suspends for one turn, as live hooks do.
struct FakeHooks {
    // The defaults describe an installed module that was never registered before: nothing stored,
    // tools that succeed and one matching entry listed. An unchanged fake therefore ends in
    // refreshed().
    std::optional<FSKitRegistrationMaintenance::Context> context =
        FSKitRegistrationMaintenance::Context{kScope.hostPath, kScope.modulePath, "v1|print"};
    bool captureThrows = false;
    std::optional<std::string> stored;
    int runStatus = 0;
    ModuleList listing =
        std::vector<Module>{{FSKitRegistrationMaintenance::kModuleIdentifier, kScope.modulePath, true}};
    std::vector<std::string> calls;
    std::vector<std::string> saved;

    // The hooks refer back to this fake, so it must outlive them and the maintenance object that
    // holds them. Two maintenance objects made from one fake see the same stored fingerprint,
    // which is how a relaunch is played.
    std::shared_ptr<FSKitRegistrationMaintenance::Hooks> hooks() { return std::make_shared<Recorded>(*this); }

private:
    class Recorded final : public FSKitRegistrationMaintenance::Hooks {
    public:
        explicit Recorded(FakeHooks& fake) : f_(fake) {}

        QCoro::Task<std::optional<FSKitRegistrationMaintenance::Context>> capture() override {
            f_.calls.push_back("capture");
            co_await tessarine::nextTurn();
            // Thrown after the suspension, so the failure reaches the check through the awaited
            // task and not from the call itself.
            if (f_.captureThrows) throw std::runtime_error("unsigned");
            // Copies: g++ 12 moves a member named in co_return.
            auto answer = f_.context;
            co_return answer;
        }
        QCoro::Task<std::optional<std::string>> load() override {
            f_.calls.push_back("load");
            co_await tessarine::nextTurn();
            auto answer = f_.stored;
            co_return answer;
        }
        QCoro::Task<void> save(std::string fingerprint) override {
            f_.calls.push_back("save");
            co_await tessarine::nextTurn();
            f_.saved.push_back(fingerprint);
            // A later load() answers what was saved, as a real store would.
            f_.stored = fingerprint;
        }
        QCoro::Task<int32_t> run(std::string executable, std::vector<std::string>) override {
            // Only the tool's path is looked at and the arguments are dropped; whatever is not the
            // extension registry tool is noted as lsregister.
            f_.calls.push_back(executable == FSKitRegistrationMaintenance::kExtensionRegistryTool ? "pluginkit"
                                                                                                  : "lsregister");
            co_await tessarine::nextTurn();
            co_return f_.runStatus;
        }
        QCoro::Task<ModuleList> modules() override {
            f_.calls.push_back("modules");
            co_await tessarine::nextTurn();
            auto answer = f_.listing;
            co_return answer;
        }

    private:
        FakeHooks& f_;
    };
};

TEST(FSKitRegistration, TwoCallersShareOneEvaluation) {
    FakeHooks fake;
    auto clock = std::make_shared<tessarine::ManualClock>();
    FSKitRegistrationMaintenance maintenance(fake.hooks(), kScope, clock);
    std::optional<Result> first, second;
    // A coroutine lambda reads its captures through the closure object, so both closures are named
    // and stay alive until their tasks have ended.
    auto one = [&]() -> QCoro::Task<> { first = co_await maintenance.ensureCurrent(); };
    auto two = [&]() -> QCoro::Task<> { second = co_await maintenance.ensureCurrent(); };
    // A task runs at once up to its first suspension, so the first check is already waiting in
    // capture() when the second caller arrives.
    auto a = one();
    auto b = two();
    EXPECT_TRUE(maintenance.checking());
    ASSERT_TRUE(system_test::runTask([&]() -> QCoro::Task<bool> {
        while (!first || !second) co_await tessarine::nextTurn();
        co_return true;
    }()));
    EXPECT_EQ(*first, Result::refreshed());
    EXPECT_EQ(*second, Result::refreshed());
    // One set of calls for two callers. The fingerprint is saved last, after the module was seen
    // in a listing, so a failed registration is never remembered as done.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"capture", "load", "lsregister", "pluginkit", "modules", "save"}));
    EXPECT_FALSE(maintenance.checking());

    // Unchanged within the process: answered after capture alone.
    fake.calls.clear();
    EXPECT_EQ(runTask(maintenance.ensureCurrent()), Result::current());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"capture"}));

    // The next launch: stored fingerprint and a listing.
    FSKitRegistrationMaintenance relaunched(fake.hooks(), kScope, clock);
    fake.calls.clear();
    EXPECT_EQ(runTask(relaunched.ensureCurrent()), Result::current());
    // The new object remembers nothing itself, but the store now holds "v1|print", equal to the
    // captured fingerprint. One listing then confirms it and neither tool runs.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"capture", "load", "modules"}));
}

TEST(FSKitRegistration, AModuleNeverListedFailsVerificationAfterThreeListings) {
    FakeHooks fake;
    fake.listing = std::vector<Module>{};
    auto clock = std::make_shared<tessarine::ManualClock>();
    FSKitRegistrationMaintenance maintenance(fake.hooks(), kScope, clock);
    EXPECT_EQ(runTask(maintenance.ensureCurrent()), Result::failed("verification"));
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "modules"), 3);
    // Three listings have two pauses between them, 250 ms each; there is none after the last.
    EXPECT_EQ(clock->sleeps(), (std::vector<tessarine::Clock::Duration>{std::chrono::milliseconds(250),
                                                                        std::chrono::milliseconds(250)}));
    // With nothing saved, a later launch does not take this registration for done.
    EXPECT_TRUE(fake.saved.empty());
    EXPECT_EQ(Result::failed("verification").text(), "failed(\"verification\")");
    fake.calls.clear();
    EXPECT_EQ(runTask(maintenance.ensureCurrent()), Result::failed("verification"));
    // A failure is remembered within the process too: the same fingerprint gets the same answer
    // after capture, without running the tools again.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"capture"}));
}

TEST(FSKitRegistration, DecisionTable) {
    struct Case {
        const char* name;
        std::function<void(FakeHooks&)> arrange;
        Result result;
        std::vector<std::string> calls;
    };
    const Module listed{FSKitRegistrationMaintenance::kModuleIdentifier, kScope.modulePath, false};
    // The expected calls matter as much as the result. A wrong path or an empty fingerprint stops
    // before the store is read, and a failing first tool keeps the second from running.
    const Case cases[] = {
        {"no installation", [](FakeHooks& f) { f.context.reset(); }, Result::notInstalled(), {"capture"}},
        {"capture throws", [](FakeHooks& f) { f.captureThrows = true; }, Result::failed("identity"), {"capture"}},
        {"another path",
         [](FakeHooks& f) { f.context->modulePath = "/elsewhere"; },
         Result::failed("scope"),
         {"capture"}},
        {"empty fingerprint",
         [](FakeHooks& f) { f.context->fingerprint.clear(); },
         Result::failed("scope"),
         {"capture"}},
        {"registration tool fails",
         [](FakeHooks& f) { f.runStatus = -2; },
         Result::failed("launchservices"),
         {"capture", "load", "lsregister"}},
        {"stored, listed disabled",
         [](FakeHooks& f) { f.stored = "v1|print"; },
         Result::current(),
         {"capture", "load", "modules"}},
        {"stored, listed twice",
         [&](FakeHooks& f) {
             // The stored fingerprint matches, so the modules are listed first, but two entries do
             // not count as registered. The check then registers anew and lists three more times,
             // which makes four listings in all before it gives up.
             f.stored = "v1|print";
             f.listing = std::vector<Module>{listed, listed};
         },
         Result::failed("verification"),
         {"capture", "load", "modules", "lsregister", "pluginkit", "modules", "modules", "modules"}},
    };
    for (const auto& c : cases) {
        // Each case has its own fake and maintenance object, as an answer kept from one case would
        // shorten the calls of the next.
        FakeHooks fake;
        c.arrange(fake);
        FSKitRegistrationMaintenance maintenance(fake.hooks(), kScope, std::make_shared<tessarine::ManualClock>());
        EXPECT_EQ(runTask(maintenance.ensureCurrent()), c.result) << c.name;
        EXPECT_EQ(fake.calls, c.calls) << c.name;
    }
}

TEST(FSKitRegistration, ModuleListingDeliversOnce) {
    // The time-out wins: the late listing is dropped.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The listing cannot end before the time-out, because its flag is set only after this call has
    // returned. The flag is held by shared pointer, as the listing's thread may still read it when
    // the test has moved on.
    auto late = runTask(tessarine::fskit_registration::fetchModules(
        [released]() -> ModuleList {
            while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::vector<Module>{{"x", "/x", true}};
        },
        std::chrono::milliseconds(1)));
    *released = true;
    // No answer in time is nullopt, which callers can tell from a list that is empty.
    EXPECT_EQ(late, std::nullopt);
    // An empty list before the time-out is an empty list.
    auto empty = runTask(tessarine::fskit_registration::fetchModules([] { return ModuleList(std::vector<Module>{}); },
                                                                     std::chrono::seconds(30)));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The live hooks over test hosts: the version the host reports decides.
class LiveRegistration : public ::testing::Test {
protected:
    // The fingerprint is kept in the user defaults, so the configuration folder is moved before a
    // check can read or write them.
    void SetUp() override { environment_.set("XDG_CONFIG_HOME", folder_.sub("config").c_str()); }
    std::string host(const std::string& version) {
        const std::string path = folder_.sub("tessarinefs-" + version);
        // The script answers --version alone; run in another way it exits with 2.
        std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tessarinefs " << version
                            << "' && exit 0\nexit 2\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    Result check(const std::string& hostPath) {
        // Has to come before the hooks and the live scope are made, since both are to find this
        // host.
        environment_.set("TESSARINE_FS_EXE", hostPath.c_str());
        // New hooks and a new maintenance object for each check, as in a new launch; what one
        // check leaves to the next lies outside them.
        FSKitRegistrationMaintenance maintenance(std::make_shared<tessarine::LiveFSKitRegistrationHooks>(),
                                                 tessarine::fskit_registration::liveScope(),
                                                 std::make_shared<tessarine::ManualClock>());
        return runTask(maintenance.ensureCurrent());
    }
    // A host at `path` that notes each version run in "<path>.runs". The
    // rewrite is in place and keeps the size for versions of one length, so
    // only the file's times tell it apart; it is repeated until they differ.
    void writeCountingHost(const std::string& path, const std::string& version) {
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0;
        for (;;) {
            std::ofstream(path, std::ios::trunc)
                << "#!/bin/sh\n[ \"$1\" = --version ] && echo run >> '" << path << ".runs' && echo 'tessarinefs "
                << version << "' && exit 0\nexit 2\n";
            ::chmod(path.c_str(), 0755);
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            // A first write has nothing to differ from and returns at once. Otherwise two writes
            // close together can carry the same modification time, and the rewrite would then go
            // unnoticed.
            if (!existed || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static int versionRuns(const std::string& path) {
        // Before the first run there is no such file; the stream then fails at once and the count
        // is 0.
        std::ifstream runs(path + ".runs");
        int count = 0;
        for (std::string line; std::getline(runs, line);) ++count;
        return count;
    }
    // Declared before the environment, so it is destroyed after it.
    system_test::Folder folder_;
    tessarine::testing::ScopedEnvironment environment_;
};

TEST_F(LiveRegistration, TheHostOfThisBuildIsCurrentAnotherIsNot) {
    const std::string own = host(std::string(tessarine::kApplicationVersion));
    EXPECT_EQ(check(own), Result::refreshed());
    const auto stored =
        tessarine::UserDefaults::standard().stringValue(tessarine::UserDefaults::kFSKitRegistrationFingerprint);
    ASSERT_TRUE(stored);
    // The version is part of the fingerprint, so another version does not match what is stored.
    EXPECT_TRUE(stored->starts_with("v1|" + std::string(tessarine::kApplicationVersion) + "|"));
    EXPECT_EQ(check(own), Result::current());

    // The host runs and answers, but with a version other than this build's, so it counts as not
    // verified. A path with no file is a missing installation instead.
    EXPECT_EQ(check(host("0.9.9")), Result::failed("verification"));
    EXPECT_EQ(check(folder_.sub("none")), Result::notInstalled());
}

// Every mount runs the check: the host is asked for its version once while
// its file stays as it was, and again as soon as the file is rewritten.
TEST_F(LiveRegistration, TheHostIsAskedAgainOnlyWhenItsFileChanges) {
    const std::string path = folder_.sub("tessarinefs");
    const std::string own(tessarine::kApplicationVersion);
    std::string other = own;
    // Changes the last character only, so the length stays: 1.2.3 becomes 1.2.9, and 1.2.9 becomes
    // 1.2.8.
    other.back() = other.back() == '9' ? '8' : '9';

    writeCountingHost(path, own);
    EXPECT_EQ(check(path), Result::refreshed());
    EXPECT_EQ(check(path), Result::current());
    EXPECT_EQ(check(path), Result::current());
    // Three checks, one run: the host's answer outlives the hooks objects, which check() makes
    // anew.
    EXPECT_EQ(versionRuns(path), 1);

    writeCountingHost(path, other);
    EXPECT_EQ(check(path), Result::failed("verification"));
    EXPECT_EQ(versionRuns(path), 2);
    EXPECT_EQ(check(path), Result::failed("verification"));
    // A version that does not fit is kept as well, so a failing host is not run again for each
    // check.
    EXPECT_EQ(versionRuns(path), 2);

    writeCountingHost(path, own);
    // Current and not refreshed: the failed checks left the fingerprint of this version in the
    // store. The host is still run once more, because its file changed.
    EXPECT_EQ(check(path), Result::current());
    EXPECT_EQ(versionRuns(path), 3);
}

}  // namespace
