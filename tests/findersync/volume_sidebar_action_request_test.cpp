/*
 * Runs a table of URLs through VolumeSidebarActionRequest::parse under a fixed mount root. Each
 * row gives the mount point and action to expect, or no mount point where the URL must be refused.
 */
#include <gtest/gtest.h>

#include "findersync/volume_sidebar_action_request.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

TEST(VolumeSidebarActionRequest, ParsesOnlyWellFormedRequests) {
    // Fixes the root the parser checks against, so "/media/ann/Data" is accepted and "/mnt/Data"
    // refused on every machine.
    testing::ScopedEnvironment root("TESSARINE_MOUNT_ROOT", "/media/ann");
    const std::string token = "0C2E77A1-5B4F-4D2A-9E61-2F3A4B5C6D7E";
    const std::string base = "tessarinemount://volume-sidebar-action?";
    // Scheme and host match in any case, parameter names do not: "Action" is refused. Order is
    // free and an unknown "other" is ignored, but a repeated "mount" is refused.
    // "My%20Data%26More+" decodes to "My Data&More+", with the plus kept.
    const struct {
        std::string url;
        std::optional<std::string> mount;  // none: no request
        VolumeSidebarAction action = VolumeSidebarAction::showSource;
    } rows[] = {
        {base + "action=showSource&token=" + token + "&mount=/media/ann/Data", "/media/ann/Data"},
        {"TESSARINEMOUNT://Volume-Sidebar-Action?mount=/media/ann/Data&token=" + token +
             "&action=forgetSavedPassword&other=1",
         "/media/ann/Data", VolumeSidebarAction::forgetSavedPassword},
        {base + "action=showSource&token=" + token + "&mount=/media/ann/My%20Data%26More+", "/media/ann/My Data&More+"},
        {base + "action=showSource&token=0c2e77a1-5b4f-4d2a-9e61-2f3a4b5c6d7e&mount=/media/ann/Data",
         "/media/ann/Data"},
        {base + "Action=showSource&token=" + token + "&mount=/media/ann/Data", std::nullopt},
        {base + "action=showSource&token=" + token + "&mount=/media/ann/Data&mount=/media/ann/Data", std::nullopt},
        {base + "action=showSource&token=0C2E77A15B4F4D2A9E612F3A4B5C6D7E&mount=/media/ann/Data", std::nullopt},
        {base + "action&token=" + token + "&mount=/media/ann/Data", std::nullopt},
        {base + "action=&token=" + token + "&mount=/media/ann/Data", std::nullopt},
        {base + "action=reveal&token=" + token + "&mount=/media/ann/Data", std::nullopt},
        {base + "action=showSource&token=" + token + "&mount=/media/ann/../etc", std::nullopt},
        {base + "action=showSource&token=" + token + "&mount=/mnt/Data", std::nullopt},
        {base + "action=showSource&token=" + token + "&mount=/media/ann/D%zzata", std::nullopt},
        {base + "action=showSource&token=" + token + "&mount=/media/ann/Da ta", std::nullopt},
        {"tessarinemount://cloud-context-action?action=showSource&token=" + token + "&mount=/media/ann/Data",
         std::nullopt},
        {"tessarinemount://volume-sidebar-action", std::nullopt},
        {"file:///media/ann/Data", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto request = VolumeSidebarActionRequest::parse(row.url);
        // Stops at the first mismatch, since the checks below read both optionals.
        ASSERT_EQ(request.has_value(), row.mount.has_value()) << row.url;
        if (!request) continue;
        EXPECT_EQ(request->mountPoint, *row.mount);
        EXPECT_EQ(request->action, row.action);
        // The row with a lower-case token is also compared with the upper-case text, so text()
        // must give one canonical form.
        EXPECT_EQ(request->authorizationToken.text(), token);
    }
}

}  // namespace
}  // namespace tessarine
