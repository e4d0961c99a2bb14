// The protection service's activation mode against a stand-in systemctl and
// service binary that answer from files the test writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/shell/command_line.h"
#include "app/shell/guard_prototype_mode.h"
#include "platform/log/unified_log.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

// "systemctl": appends its arguments to "runs"; "show" prints "unit"; with
// the file "approval" present a run without a password prompt is refused as
// polkit refuses it; otherwise it exits with the number in "exit".
class StandInSystemctl {
public:
    // Both programs are shell scripts that read their answer files anew at each run, so a test may
    // change an answer after construction. "show" is handled before the approval and exit checks
    // and ends with 0, so neither of those settings affects it.
    StandInSystemctl() {
        script("systemctl", "echo \"$*\" >> '" + folder.file("runs") + "'\n" + "if [ \"$1\" = show ]; then cat '" +
                                folder.file("unit") + "'; exit 0; fi\n" +
                                "if [ \"$1\" = --no-ask-password ] && [ -e '" + folder.file("approval") +
                                "' ]; then\n" +
                                "  echo 'Failed to enable unit: Interactive authentication required.'; exit 1; fi\n" +
                                "exit $(cat '" + folder.file("exit") + "')\n");
        // This is the installed version the tests build on: build 7, marketing version 1.2, the
        // same pair as kInstalled.
        script("tessarine-guard", "[ \"$1\" = --version ] && echo 'tessarine-guard 1.2 (build 7)'\n");
        write("exit", "0\n");
        // systemd reports a MainPID of 0 for a unit without a main process, so by default there is
        // no running binary to compare.
        unit(0);
    }
    // Only the process number varies; the unit stays loaded, enabled and active whatever number is
    // given.
    void unit(long mainPID) {
        write("unit",
              "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nMainPID=" + std::to_string(mainPID) + "\n");
    }
    // Sets the status of enable, disable and restart alike. A run refused for want of approval
    // exits with 1 before this file is read.
    void exitWith(int status) { write("exit", std::to_string(status) + "\n"); }
    // The file's presence is what counts, and nothing removes it: each later run that starts with
    // --no-ask-password is refused, while the same command without that word goes on to the status
    // in "exit".
    void askForApproval() { write("approval", ""); }
    ServiceManager manager() const {
        ServiceManager::Configuration configuration;
        configuration.systemctl = folder.file("systemctl");
        configuration.guardExecutable = folder.file("tessarine-guard");
        return ServiceManager(configuration);
    }
    // One entry for each run, in the order of the calls, with the arguments joined by spaces. If
    // nothing ran, the file does not exist, the first getline fails and the list is empty.
    std::vector<std::string> runs() const {
        std::ifstream in(folder.file("runs"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void script(const std::string& name, const std::string& body) {
        write(name, "#!/bin/sh\n" + body);
        ::chmod(folder.file(name).c_str(), 0755);
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a script can read it. Opening truncates, so a second call replaces the earlier
    // answer.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder.file(name)) << text; }

    testing::TemporaryFolder folder;
};

const StorageGuardVersion kInstalled{"7", "1.2"};

GuardExtensionProperties copyOf(std::string build, std::string marketing) {
    return {kGuardBundleIdentifier, {std::move(build), std::move(marketing)}};
}

// Parts compare as numbers and absent ones count as zero: 7.0.1 is above 7, but 1.2.0 only equals
// 1.2 and so cancels. A version that is not plain numbers (7a, 1.2b) or has five parts cancels
// even where it looks higher, and so does a foreign identifier on either side.
TEST(GuardPrototypeReplacement, ReplacesOnlyByAStrictlyHigherBuildWhoseMarketingVersionIsNotLower) {
    using enum GuardReplacementAction;
    struct Row {
        GuardExtensionProperties existing;
        GuardExtensionProperties candidate;
        GuardReplacementAction answer;
    } rows[] = {
        {copyOf("7", "1.2"), copyOf("8", "1.2"), replace},
        {copyOf("7", "1.2"), copyOf("7.0.1", "1.3"), replace},
        {copyOf("7", "1.2"), copyOf("7", "1.3"), cancel},
        {copyOf("7", "1.2"), copyOf("8", "1.1"), cancel},
        {copyOf("7", "1.2"), copyOf("6", "1.2"), cancel},
        {copyOf("1.2", "1.2"), copyOf("1.2.0", "1.2"), cancel},
        {copyOf("7", "1.2"), copyOf("8.1.1.1.1", "1.2"), cancel},
        {copyOf("7", "1.2"), copyOf("8", "1.2b"), cancel},
        {copyOf("7a", "1.2"), copyOf("8", "1.2"), cancel},
        {{"com.example.other", {"7", "1.2"}}, copyOf("8", "1.2"), cancel},
        {copyOf("7", "1.2"), {"com.example.other", {"8", "1.2"}}, cancel},
    };
    for (const Row& row : rows)
        EXPECT_EQ(guardPrototypeReplacement(row.existing, row.candidate), row.answer)
            << row.existing.version.build << "/" << row.existing.version.marketing << " -> "
            << row.candidate.version.build << "/" << row.candidate.version.marketing;
}

TEST(GuardPrototypeRequest, OutcomesAndTheirLogLines) {
    const std::string submitted = "Submitting explicit guard prototype request; activate=true";
    const std::string finished = "System extension request finished; result=0. Request completion is not ES readiness";
    {
        SCOPED_TRACE("activation");
        StandInSystemctl systemctl;
        UnifiedLogCapture log;
        EXPECT_EQ(runGuardPrototypeRequest(true, systemctl.manager(), kInstalled), 0);
        // The whole list is compared: the change comes first, then one look at the unit, and no
        // restart since the versions are equal.
        EXPECT_EQ(systemctl.runs(), (std::vector<std::string>{"--no-ask-password enable --now tessarine-guard.service",
                                                              "show tessarine-guard.service -p "
                                                              "LoadState,UnitFileState,ActiveState,MainPID"}));
        EXPECT_EQ(log.messages(kGuardPrototypeCategory), (std::vector<std::string>{submitted, finished}));
    }
    {
        SCOPED_TRACE("approval, then a service still running a replaced binary");
        StandInSystemctl systemctl;
        systemctl.askForApproval();
        systemctl.unit(::getpid());
        UnifiedLogCapture log;
        EXPECT_EQ(runGuardPrototypeRequest(true, systemctl.manager(), kInstalled), 0);
        // Entry 0 is the attempt refused for want of a password prompt; this is the same command
        // repeated with prompting allowed.
        EXPECT_EQ(systemctl.runs().at(1), "enable --now tessarine-guard.service");
        EXPECT_EQ(log.messages(kGuardPrototypeCategory),
                  (std::vector<std::string>{
                      submitted, "Waiting for user approval in System Settings; ES readiness is not confirmed",
                      "System extension request finished; result=1. Request completion is not ES readiness",
                      "Restart is required to complete this request; its change is not fully applied yet"}));
    }
    {
        SCOPED_TRACE("a newer shipped service replaces the installed one");
        StandInSystemctl systemctl;
        UnifiedLogCapture log;
        // Build 8 is above the reported 7 and 1.2 is not lower than 1.2, so the request goes on to
        // a restart.
        EXPECT_EQ(runGuardPrototypeRequest(true, systemctl.manager(), {"8", "1.2"}), 0);
        EXPECT_EQ(systemctl.runs().at(1), "--no-ask-password restart tessarine-guard.service");
        EXPECT_EQ(log.messages(kGuardPrototypeCategory).at(1), "Replacing the explicitly requested guard prototype");
    }
    {
        SCOPED_TRACE("an older shipped service leaves it");
        StandInSystemctl systemctl;
        // Build 6 is below the reported 7. The count of two leaves no room for a restart.
        EXPECT_EQ(runGuardPrototypeRequest(true, systemctl.manager(), {"6", "1.2"}), 0);
        EXPECT_EQ(systemctl.runs().size(), 2u) << "the change and the look at the unit";
    }
    {
        SCOPED_TRACE("failure");
        StandInSystemctl systemctl;
        systemctl.exitWith(5);
        UnifiedLogCapture log;
        EXPECT_EQ(runGuardPrototypeRequest(false, systemctl.manager(), kInstalled), 1);
        EXPECT_EQ(systemctl.runs(),
                  std::vector<std::string>{"--no-ask-password disable --now tessarine-guard.service"});
        EXPECT_EQ(log.messages(kGuardPrototypeCategory),
                  (std::vector<std::string>{
                      "Submitting explicit guard prototype request; activate=false",
                      "System extension request failed; domain=NSPOSIXErrorDomain code=" + std::to_string(EIO)}));
    }
}

TEST(GuardPrototypeRequest, DeactivationWinsWhereverItStands) {
    using Prototype = command_mode::GuardPrototype;
    // The program's name goes in front, as in argv. std::get throws if another mode was selected,
    // so each check also covers the choice of mode.
    const auto select = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "tessarine-mount");
        return std::get<Prototype>(selectCommandLineMode(arguments, Edition::full, "/media/ada")).activate;
    };
    EXPECT_TRUE(select({"--activate-storage-guard-prototype"}));
    EXPECT_FALSE(select({"--deactivate-storage-guard-prototype"}));
    // Both orders are tried, here with a stray word in between, so neither the first nor the last
    // option can be what decides.
    EXPECT_FALSE(select({"--activate-storage-guard-prototype", "x", "--deactivate-storage-guard-prototype"}));
    EXPECT_FALSE(select({"--deactivate-storage-guard-prototype", "--activate-storage-guard-prototype"}));
}

}  // namespace
}  // namespace tessarine
