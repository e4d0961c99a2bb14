/*
 * Checks who answers a tool call: a route for the executable and its verb, else one for the whole
 * executable, else the real program. The verb is the first argument, and a handler receives the
 * full invocation, so arguments.at(1) is what follows the verb.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/volumes/system/tool_dispatch.h"

namespace tessarine {
namespace {

ProcessResult answering(int32_t status, std::string output) { return ProcessResult{status, std::move(output)}; }

TEST(ToolDispatchTable, VerbRoutesWinOverTheWholeToolAndOthersGoToTheRunner) {
    ToolDispatchTable table;
    table.add("/usr/sbin/diskutil", "unmount",
              [](const ToolInvocation& call) { return answering(0, "unmount " + call.arguments.at(1)); });
    table.add("/usr/sbin/diskutil", std::nullopt, [](const ToolInvocation&) { return answering(3, "whole"); });
    // The status shows whether the timeout reached the handler: 0 with one, 9 without.
    table.add("/sbin/umount", std::nullopt,
              [](const ToolInvocation& call) { return answering(call.timeout ? 0 : 9, "umount"); });

    EXPECT_EQ(table.run({"/usr/sbin/diskutil", {"unmount", "/m"}, {}}).output, "unmount /m");
    EXPECT_EQ(table.run({"/usr/sbin/diskutil", {"info", "/m"}, {}}).status, 3);
    // Without arguments there is no verb to match, so the whole-tool route answers.
    EXPECT_EQ(table.run({"/usr/sbin/diskutil", {}, {}}).status, 3);
    EXPECT_EQ(table.run({"/sbin/umount", {"/m"}, std::chrono::seconds(15)}).status, 0);

    // Anything else starts the real program.
    ProcessResult echoed = table.run({"/bin/echo", {"through", "runner"}, std::chrono::seconds(10)});
    EXPECT_EQ(echoed.status, 0);
    // The newline that echo prints is gone from the output.
    EXPECT_EQ(echoed.output, "through runner");
}

TEST(ToolDispatchTable, AHandlerThatThrowsAnswersAFailureStatus) {
    ToolDispatchTable table;
    table.add("/sbin/umount", std::nullopt,
              [](const ToolInvocation&) -> ProcessResult { throw std::runtime_error("no such mount"); });
    // The exception does not leave run(): its text becomes the output, with status 1.
    ProcessResult result = table.run({"/sbin/umount", {"/x"}, {}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "no such mount");
}

TEST(ToolDispatchTable, AReservedRouteAnswersAsAMissingTool) {
    ToolDispatchTable table;
    // /bin/echo would print "hello" if started, so the launch failure and empty output show that
    // the reservation kept it from running.
    table.reserve("/bin/echo", std::nullopt);
    ProcessResult result = table.run({"/bin/echo", {"hello"}, std::chrono::seconds(1)});
    EXPECT_EQ(result.status, ProcessResult::kLaunchFailed);
    EXPECT_EQ(result.output, "");
}

TEST(ToolDispatchTable, TheLiveTableNeverStartsTheMacToolsThemselves) {
    const ToolDispatchTable table = liveToolDispatchTable();
    struct Case {
        const char* executable;
        std::vector<std::string> arguments;
    };
    const Case routed[] = {{"/usr/sbin/diskutil", {"attach", "x"}}, {"/usr/sbin/diskutil", {"detach", "x"}}};
    for (const Case& c : routed) {
        SCOPED_TRACE(std::string(c.executable) + " " + (c.arguments.empty() ? "" : c.arguments.front()));
        // route() merely looks up the handler; nothing is run.
        EXPECT_TRUE(table.route(c.executable, c.arguments).has_value());
    }
    // An unlisted verb finds nothing, so the live table holds no whole-tool route for diskutil.
    EXPECT_FALSE(table.route("/usr/sbin/diskutil", {"eraseDisk"}).has_value());
    EXPECT_FALSE(table.route("/usr/bin/xdg-open", {"/x"}).has_value());
}

}  // namespace
}  // namespace tessarine
