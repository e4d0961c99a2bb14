#pragma once

// A stand-in for systemd and the installed protection service: a "systemctl"
// and a "tessarine-guard" script in a private folder, answering from files
// the test rewrites (atomically, so that a run never reads half an answer).
// Every systemctl run appends its arguments to a file. An activation
// ("enable --now" or "restart") ends with an exit status of its own and, when
// it succeeds, may change the unit's answer.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/protection/guard_service_manager.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::protection_testing {

class FakeSystemctl {
public:
    FakeSystemctl() {
        script("systemctl", "echo \"$*\" >> '" + folder_.file("runs") + "'\nsleep \"$(cat '" + folder_.file("delay") +
                                "')\"\ncase $1 in enable|restart)\n  status=$(cat '" + folder_.file("activation") +
                                "')\n  [ \"$status\" = 0 ] && [ -f '" + folder_.file("after") + "' ] && cp '" +
                                folder_.file("after") + "' '" + folder_.file("unit") +
                                "'\n  exit \"$status\";;\nesac\ncat '" + folder_.file("unit") + "'\nexit $(cat '" +
                                folder_.file("exit") + "')\n");
        script("tessarine-guard", "[ \"$1\" = --version ] && cat '" + folder_.file("version") + "'\n");
        answer("loaded", "enabled", "active", 0);
        version("tessarine-guard 1.0 (build 1)");
        exitWith(0);
        activationExitsWith(0);
        delay(0);
        ::mkdir(folder_.file("systemd").c_str(), 0755);
    }

    // What "systemctl show" prints, in systemctl's own order of the properties.
    void answer(const std::string& load, const std::string& file, const std::string& active, int64_t mainPID) {
        write("unit", unitText(load, file, active, mainPID));
    }
    void answerText(const std::string& text) { write("unit", text); }
    // Seconds every run waits before it answers.
    void delay(int seconds) { write("delay", std::to_string(seconds) + "\n"); }
    void exitWith(int status) { write("exit", std::to_string(status) + "\n"); }
    void activationExitsWith(int status) { write("activation", std::to_string(status) + "\n"); }
    // What "systemctl show" prints after a successful activation.
    void answerAfterActivation(const std::string& load, const std::string& file, const std::string& active,
                               int64_t mainPID) {
        write("after", unitText(load, file, active, mainPID));
    }
    void version(const std::string& line) { write("version", line + "\n"); }
    void withoutSystemd() { ::rmdir(folder_.file("systemd").c_str()); }

    ServiceManager::Configuration configuration() const {
        ServiceManager::Configuration configuration;
        configuration.systemctl = folder_.file("systemctl");
        configuration.systemdRuntimeDirectory = folder_.file("systemd");
        configuration.guardExecutable = folder_.file("tessarine-guard");
        return configuration;
    }
    // Where an application installed beside the service runs from.
    std::string applicationBeside() const { return folder_.file("tessarine-mount"); }

    std::vector<std::string> runs() const {
        std::ifstream in(folder_.file("runs"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static std::string unitText(const std::string& load, const std::string& file, const std::string& active,
                                int64_t mainPID) {
        return "MainPID=" + std::to_string(mainPID) + "\nLoadState=" + load + "\nActiveState=" + active +
               "\nUnitFileState=" + file + "\n";
    }
    void script(const std::string& name, const std::string& body) {
        write(name, "#!/bin/sh\n" + body);
        ::chmod(folder_.file(name).c_str(), 0755);
    }
    void write(const std::string& name, const std::string& text) {
        const std::string staged = folder_.file("." + name + ".new");
        std::ofstream(staged) << text;
        ::rename(staged.c_str(), folder_.file(name).c_str());
    }

    testing::TemporaryFolder folder_;
};

}  // namespace tessarine::protection_testing
