/*
 * Refreshes the extension status of a new manager for several scripted module listings and checks
 * the status, the signal count and the log. The module listed with `true` gives enabled, with
 * `false` disabled; a missing module and a failed listing both give not registered. The answer is
 * scripted before the refresh starts.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using testing::FakeManager;
using Status = VolumeManager::ExtensionStatus;

// Text of the last log line without its first 11 characters. The 12 skips the line feed as well:
// with the feed at 40, the text starts at 52. An empty log comes back as it is, which rows without
// a line rely on.
std::string statusLogLine(const VolumeManager& manager) {
    const std::string log = manager.log().toStdString();
    return log.size() > 11 ? log.substr(log.rfind('\n') == std::string::npos ? 11 : log.rfind('\n') + 12) : log;
}

TEST(ExtensionStatusRefresh, TheModuleListingDecidesAndNothingIsRun) {
    struct Case {
        std::vector<InstalledFileSystemModule> modules;
        bool fails;
        Status status;
        std::string logLine;  // empty: no line
    };
    const std::vector<Case> table = {
        {{{"com.ombrix.tessarinemount.fs", true}}, false, Status::enabled(), ""},
        {{{"other.module", true}, {"com.ombrix.tessarinemount.fs", false}}, false, Status::disabled(), ""},
        {{{"other.module", true}}, false, Status::notRegistered(), "tessarinefs module: (not registered)"},
        {{}, false, Status::notRegistered(), "tessarinefs module: (not registered)"},
        {{}, true, Status::notRegistered(), "tessarinefs module: (not registered)"},
    };
    for (const Case& c : table) {
        FakeManager fixture;
        int changes = 0;
        QObject::connect(fixture.manager.get(), &VolumeManager::extensionStatusChanged, [&] { ++changes; });
        EXPECT_EQ(fixture.manager->extensionStatus(), Status::unknown());
        if (c.fails) {
            fixture.fake.installedFileSystemModules.pushError(std::runtime_error("listing unavailable"));
        } else {
            fixture.fake.installedFileSystemModules.pushValue(c.modules);
        }
        auto refresh = fixture.manager->refreshExtensionStatus();
        QCoro::waitFor(std::move(refresh));
        EXPECT_EQ(fixture.manager->extensionStatus(), c.status);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(statusLogLine(*fixture.manager), c.logLine);
        // The last line is the status line here too, so the reason is searched for in the whole
        // log.
        if (c.fails) {
            EXPECT_NE(fixture.manager->log().toStdString().find("FSKit query failed: listing unavailable"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tessarine
