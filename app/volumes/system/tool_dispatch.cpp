/*
 * Answers tool calls in process where a route matches and starts a child process where none does.
 * Routes are keyed by executable and optional verb; run looks one up through route and turns a
 * handler's exceptions into status 1.
 */
#include "app/volumes/system/tool_dispatch.h"

#include <exception>
#include <utility>

namespace tessarine {

void ToolDispatchTable::add(std::string executable, std::optional<std::string> verb, ToolHandler handler) {
    // Replacing in place keeps each key unique, so the order of the routes does not affect a
    // lookup.
    for (Route& route : routes_) {
        if (route.executable == executable && route.verb == verb) {
            route.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({std::move(executable), std::move(verb), std::move(handler)});
}

void ToolDispatchTable::reserve(std::string executable, std::optional<std::string> verb) {
    add(std::move(executable), std::move(verb), [](const ToolInvocation&) {
        return ProcessResult{ProcessResult::kLaunchFailed, ""};
    });
}

std::optional<ToolHandler> ToolDispatchTable::route(const std::string& executable,
                                                    const std::vector<std::string>& arguments) const {
    const Route* whole = nullptr;
    for (const Route& route : routes_) {
        if (route.executable != executable) continue;
        if (!route.verb) {
            // Only remembered, because a matching verb route may still follow in the list.
            whole = &route;
        } else if (!arguments.empty() && arguments.front() == *route.verb) {
            return route.handler;
        }
    }
    if (whole) return whole->handler;
    return std::nullopt;
}

ProcessResult ToolDispatchTable::run(const ToolInvocation& invocation) const {
    if (std::optional<ToolHandler> handler = route(invocation.executable, invocation.arguments)) {
        try {
            return (*handler)(invocation);
        } catch (const std::exception& error) {
            return ProcessResult{1, error.what()};
        } catch (...) {
            return ProcessResult{1, "the tool failed"};
        }
    }
    std::optional<std::chrono::duration<double>> timeout;
    // Nanoseconds become fractional seconds: 1,500,000,000 gives 1.5.
    if (invocation.timeout) timeout = std::chrono::duration<double>(*invocation.timeout);
    return runProcess(invocation.executable, invocation.arguments, timeout);
}

ToolDispatchTable liveToolDispatchTable() {
    ToolDispatchTable table;
    // Other verbs, such as "list", have no route here and reach runProcess.
    for (const char* verb : {"attach", "detach"}) table.reserve(kDiskTool, verb);
    return table;
}

}  // namespace tessarine
