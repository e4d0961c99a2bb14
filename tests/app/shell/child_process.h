/*
 * Starts a program over three pipes, feeds its input, gathers both outputs until they end and then
 * reaps it, so runChild blocks until the outputs are closed and the child has ended.
 * childEnvironment prepares the variables by laying the options over the parent's own. Failure to
 * start throws, while the way the child ended is reported in ChildRun. readText stands apart and
 * fetches a file's contents.
 */
#pragma once

// Runs an executable with its own environment changes and standard input,
// keeping standard output and standard error apart.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tessarine::testing {

struct ChildRun {
    std::string standardOutput;
    std::string standardError;
    int status = -1;  // exit status, or 128 + signal
    pid_t pid = -1;   // also its process group's, with ownProcessGroup
};

struct ChildOptions {
    // Variables to set; a value of none removes the variable.
    std::map<std::string, std::optional<std::string>> environment;
    std::string standardInput;
    // The child leads a process group of its own, as a shell's job does.
    bool ownProcessGroup = false;
};

// A name in the options is first left out of the inherited entries and then added if it has a
// value, so it does not appear twice. With HOME=/a inherited, HOME set to /b and LANG set to none,
// the result has HOME=/b and no LANG.
inline std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!options.environment.count(name)) result.push_back(text);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

inline ChildRun runChild(const std::string& path, const std::vector<std::string>& arguments,
                         const ChildOptions& options = {}) {
    int input[2], output[2], error[2];
    // Close-on-exec keeps the spare pipe ends out of the child; holding the write end of its own
    // input, it would never see that input end. The copies made by dup2 on 0, 1 and 2 do not
    // inherit the flag.
    if (::pipe2(input, O_CLOEXEC) || ::pipe2(output, O_CLOEXEC) || ::pipe2(error, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, error[1], 2);
    std::vector<std::string> argumentTexts{path};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into argumentTexts, which must not grow or go away before the spawn.
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    auto environmentTexts = childEnvironment(options);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownProcessGroup) {
        // Group 0 means a new group whose number is the child's own process ID.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t child = 0;
    // The error comes back as the result, not through errno, and the path is used without a search
    // of PATH.
    const int spawned = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    if (spawned != 0) throw std::runtime_error("spawn " + path);
    // The input is small: it fits the pipe, and the child may leave it unread.
    if (!options.standardInput.empty() &&
        ::write(input[1], options.standardInput.data(), options.standardInput.size()) < 0)
        throw std::runtime_error("write input");
    ::close(input[1]);
    ChildRun run;
    run.pid = child;
    // Both outputs are watched together: reading one to its end first could hang if the child
    // filled the other pipe meanwhile.
    pollfd fds[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.standardOutput, &run.standardError};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable because the end of output can arrive without data. A
            // closed entry has descriptor -1, which poll passes over.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, size_t(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wait = 0;
    ::waitpid(child, &wait, 0);
    // An exit with 3 gives 3; a kill by signal 9 gives 137.
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return run;
}

// A file that cannot be opened gives an empty text, just like an empty file.
inline std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace tessarine::testing
