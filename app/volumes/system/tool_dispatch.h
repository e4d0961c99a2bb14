#pragma once

// The tools the live `run` member answers in process. A tool is named by its
// conventional path and served by a handler of the layer that owns it; a tool
// without a route is started as a child process with the process runner.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/run_process.h"

namespace tessarine {

// One call of the `run` member, as the caller made it.
struct ToolInvocation {
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::chrono::nanoseconds> timeout;
};

// Answers one invocation with the runner's conventions: status 0 for success,
// the tool's own failure status otherwise, ProcessResult::kTimedOut when the
// work outlived the time-out. Blocking; runs on a pool thread, never on the
// main actor. Throws nothing (an exception becomes status 1 with its text).
using ToolHandler = std::function<ProcessResult(const ToolInvocation& invocation)>;

class ToolDispatchTable {
public:
    // Routes `executable` to `handler`: with a verb, only invocations whose
    // first argument is that verb; without one, every invocation of the
    // executable that no verb route takes. A later route for the same key
    // replaces the earlier one.
    void add(std::string executable, std::optional<std::string> verb, ToolHandler handler);
    // A route whose handler is not built yet: it answers kLaunchFailed with
    // an empty output, as a missing tool does, and never starts a process.
    void reserve(std::string executable, std::optional<std::string> verb);

    // The handler of the invocation's route; none when the invocation has no
    // route and goes to the process runner.
    std::optional<ToolHandler> route(const std::string& executable, const std::vector<std::string>& arguments) const;

    // Dispatches: the route's handler, else runProcess with the executable,
    // arguments and time-out unchanged. Blocking.
    ProcessResult run(const ToolInvocation& invocation) const;

private:
    struct Route {
        std::string executable;
        std::optional<std::string> verb;
        ToolHandler handler;
    };
    std::vector<Route> routes_;
};

// The tool paths the volume manager names.
inline constexpr const char* kDiskTool = "/usr/sbin/diskutil";

// The table of this build: the "attach" and "detach" verbs of
// "/usr/sbin/diskutil", reserved (status -1) as their handlers are not
// bound; the disks, images and mounts are typed members of the mount host.
ToolDispatchTable liveToolDispatchTable();

}  // namespace tessarine
