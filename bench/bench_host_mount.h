#pragma once

// Starting a file-system host the way the application does, for benchmarks
// that time a bare host mount.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tessarine::bench {

// Runs `arguments` (the host's path first) with the ready descriptor as fd 3
// until its ready line; the host's pid, or -1 when it did not mount.
inline pid_t hostMountUntilReady(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--ready-fd", "3"});
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    std::string line;
    char c;
    while (pid > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    if (pid > 0 && line.find("\"ok\":true") == std::string::npos) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace tessarine::bench
