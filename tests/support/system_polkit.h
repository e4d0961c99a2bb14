#pragma once

// The real polkitd on a system bus of the test's own, listening at the system
// bus's default socket (polkit's setuid agent helper reaches no other bus),
// with the project's actions where polkitd reads them and an administrator: a
// user of group sudo, whom Debian's rules name, with a password of the test's.
// One test of the machine holds it at a time; skipReason() says what is
// missing, and everything it made goes with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/random/random_source.h"
#include "tests/support/local_user.h"
#include "tests/support/mock_system_bus.h"
#include "tests/support/process_files.h"

extern char** environ;

namespace tessarine::testing {

inline const std::string kAnsweringAgent =
    std::string(TESSARINE_SOURCE_DIR) + "/tests/support/polkit/answering_agent.py";

class SystemPolkit {
public:
    static constexpr const char* kSocket = "/run/dbus/system_bus_socket";
    static constexpr const char* kActions = "/usr/share/polkit-1/actions/com.ombrix.tessarinemount.policy";

    SystemPolkit() {
        if (::geteuid() != 0) {
            skipReason_ = "starts polkitd and a system bus, which needs root";
            return;
        }
        for (const char* program : {"/usr/lib/polkit-1/polkitd", "/usr/bin/pkttyagent", "/usr/bin/pkcheck",
                                    "/usr/bin/pkaction", "/usr/bin/dbus-daemon", "/usr/bin/python3"})
            if (::access(program, X_OK) != 0) {
                skipReason_ = std::string(program) + " is not installed (polkitd, dbus-daemon, python3)";
                return;
            }
        // Two test runs of one machine take the default socket in turn.
        ::mkdir("/run/lock", 0755);
        lock_ = ::open("/run/lock/tessarine-system-bus.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
            failure_ = "cannot take /run/lock/tessarine-system-bus.lock";
            return;
        }
        if (::access(kSocket, F_OK) == 0) {
            skipReason_ = std::string("a system bus already listens at ") + kSocket +
                          ": the test starts its own there, with a polkitd of its own";
            return;
        }
        if (!installActions()) return;
        bus_ = std::make_unique<MockSystemBus>(kSocket);
        if (!bus_->failure().empty()) {
            failure_ = "system bus: " + bus_->failure();
            return;
        }
        ownsSocket_ = true;
        ::chmod(kSocket, 0666);
        if (!bus_->startService({"/usr/lib/polkit-1/polkitd", "--no-debug"}, "org.freedesktop.PolicyKit1")) {
            failure_ = "polkitd did not take its name on the bus";
            return;
        }
        if (!actionsKnown()) {
            failure_ = "polkitd does not know the project's actions";
            return;
        }
        makeAdministrator();
    }

    ~SystemPolkit() {
        administrator_.reset();
        bus_.reset();
        if (ownsSocket_) ::unlink(kSocket);
        if (installedActions_) ::unlink(kActions);
        if (lock_ >= 0) ::close(lock_);
    }
    SystemPolkit(const SystemPolkit&) = delete;
    SystemPolkit& operator=(const SystemPolkit&) = delete;

    const std::string& skipReason() const { return skipReason_; }
    const std::string& failure() const { return failure_; }
    const std::string& administrator() const { return administrator_->name(); }
    const std::string& password() const { return password_; }

private:
    // The tree's actions, unless the same are installed already.
    bool installActions() {
        const std::string ours =
            processFileText(std::string(TESSARINE_SOURCE_DIR) + "/data/com.ombrix.tessarinemount.policy");
        if (std::filesystem::exists(kActions)) {
            if (processFileText(kActions) == ours) return true;
            skipReason_ = std::string("an installed ") + kActions + " differs from this tree's";
            return false;
        }
        std::ofstream(kActions) << ours;
        installedActions_ = true;
        return true;
    }

    // polkitd reads new actions a moment after they appear.
    static bool actionsKnown() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (runProgram({"/usr/bin/pkaction", "--action-id", "com.ombrix.tessarinemount.guard.modify-protection"}) ==
                0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void makeAdministrator() {
        administrator_ = std::make_unique<LocalUser>("tpk" + std::to_string(::getpid()));
        uint8_t bytes[12];
        if (!administrator_->made() || !randomBytes(bytes, sizeof bytes)) {
            failure_ = "useradd failed";
            return;
        }
        static constexpr char kDigits[] = "0123456789abcdef";
        for (uint8_t byte : bytes) password_ += {kDigits[byte >> 4], kDigits[byte & 15]};
        const std::string name = administrator_->name();
        if (runProgram({"usermod", "-a", "-G", "sudo", name}) != 0 ||
            runProgram({"sh", "-c", "echo \"$0:$1\" | chpasswd", name, password_}) != 0)
            failure_ = "cannot make " + name + " an administrator with a password";
    }

    std::string skipReason_;
    std::string failure_;
    int lock_ = -1;
    bool installedActions_ = false;
    bool ownsSocket_ = false;
    std::unique_ptr<MockSystemBus> bus_;
    std::unique_ptr<LocalUser> administrator_;
    std::string password_;
};

// A person at polkit's text agent for process `pid`, run by this process's
// user: picks `administrator` and types `password`, or closes the agent at the
// prompt when there is none. registered() once polkit has the agent.
class AnsweringAgent {
public:
    AnsweringAgent(const std::string& report, pid_t pid, const std::string& administrator,
                   const std::optional<std::string>& password)
        : report_(report) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", kAnsweringAgent,    report, administrator, password ? "--password" : "--decline",
            "--agent",          std::to_string(pid)};
        std::vector<std::string> environment;
        for (char** item = environ; *item; ++item) environment.emplace_back(*item);
        // Not in the arguments, which every user of the machine can read.
        if (password) environment.push_back("TESSARINE_AGENT_PASSWORD=" + *password);
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int attempt = 0; pid_ > 0 && attempt < 200 && !said("registered"); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~AnsweringAgent() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    AnsweringAgent(const AnsweringAgent&) = delete;
    AnsweringAgent& operator=(const AnsweringAgent&) = delete;

    bool registered() const { return said("registered"); }
    // What the person did so far, one step a line.
    std::string steps() const { return processFileText(report_); }

private:
    bool said(const std::string& step) const { return steps().find(step + "\n") != std::string::npos; }

    std::string report_;
    pid_t pid_ = -1;
};

// python3's arguments that run `command` on a terminal of its own, its
// standard output and error going to `output` and `errors`, with a person at
// the polkit text agent it starts: typing the password that
// TESSARINE_AGENT_PASSWORD holds, or declining without it. The person's steps
// go to `report`; python3 ends with the command's status.
inline std::vector<std::string> answeredOnATerminal(const std::string& report, const std::string& administrator,
                                                    bool answers, const std::string& output, const std::string& errors,
                                                    const std::vector<std::string>& command) {
    std::vector<std::string> arguments = {kAnsweringAgent,
                                          report,
                                          administrator,
                                          answers ? "--password" : "--decline",
                                          "--",
                                          "/bin/sh",
                                          "-c",
                                          "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                          "sh",
                                          output,
                                          errors};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

}  // namespace tessarine::testing
