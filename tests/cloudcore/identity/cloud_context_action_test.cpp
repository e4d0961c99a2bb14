// Context-action URLs against the combination rules of each action.

#include <gtest/gtest.h>

#include "cloudcore/identity/cloud_file_provider_identity_codec.h"

namespace tessarine {
namespace {

using namespace CloudFileProviderIdentityCodec;
using Kind = CloudFileProviderItemIdentity::Kind;

// The name is "Box" whichever provider is given. The encoded identifier and the expected identity
// are both made here, so a row compares like with like.
CloudFileProviderItemIdentity contextTestRoot(CloudProviderKind provider) {
    return {Kind::providerRoot, provider, "acct", "root", "", "", "Box", true};
}

// The defaults describe an ordinary file with a revision; callers change just what a row is about.
// Passing nullopt gives a file without a revision, while "" gives one whose revision is present
// but empty.
CloudFileProviderItemIdentity contextTestFile(std::string name, std::optional<std::string> revision = "r1",
                                              std::optional<uint64_t> size = 10) {
    // The values are matched by position. The false after the name marks a file; the folder built
    // in the test below has true there.
    return {Kind::remoteItem, CloudProviderKind::box, "acct", "f1", "d1",
            "parent",         std::move(name),        false,  size, std::move(revision)};
}

// The query is appended unescaped, so that a row can hold malformed text such as a cut-off "%6" or
// a bare space.
std::string contextTestURL(const std::string& query) { return "tessarinemount://cloud-context-action?" + query; }

// Each row decodes one URL and expects either a full request or none. The scheme matches in any
// case, the host only as written, and a path or fragment is ignored. Where a key is repeated the
// first one counts: a second, valid action does not rescue "disconnectAll".
TEST(CloudContextAction, URLsAgainstTheCombinationTable) {
    const auto box = CloudProviderKind::box;
    const auto dropbox = CloudProviderKind::dropbox;
    const CloudFileProviderItemIdentity boxRoot = contextTestRoot(box);
    const std::string root = encodeItemIdentifier(boxRoot);
    // Upper-case extension and size 0 together: neither may keep a file from being accepted for
    // forgetPassword.
    const CloudFileProviderItemIdentity capitalTVA = contextTestFile("Vault.TVA", "r1", 0);
    const std::string storage = encodeItemIdentifier(capitalTVA);
    // Has a revision and a file-like name with an extension, but it is a folder, so forgetPassword
    // refuses it.
    const std::string folder = encodeItemIdentifier(
        {Kind::remoteItem, box, "acct", "d", "d", "parent", "Vaults.tvc", true, std::nullopt, std::string("r1")});
    // A file with a revision, refused for forgetPassword because of its extension.
    const std::string textFile = encodeItemIdentifier(contextTestFile("notes.txt"));
    // A missing revision and an empty one are refused alike for forgetPassword.
    const std::string noRevision = encodeItemIdentifier(contextTestFile("a.tvc", std::nullopt));
    const std::string emptyRevision = encodeItemIdentifier(contextTestFile("a.tvc", ""));
    // Looks like an item identifier but does not decode. It spoils the request even where
    // provider=box alone would do, as with disconnectProvider: a bad item is not treated as a
    // missing one.
    const std::string undecodable = "tvm-item-v2.AAAA";
    // Wraps the request in an optional, so that accepted and refused rows share one type.
    const auto request = [](ContextAction action, std::optional<std::string> item,
                            std::optional<CloudFileProviderItemIdentity> identity,
                            std::optional<CloudProviderKind> provider) {
        return std::optional<ContextActionRequest>(ContextActionRequest{action, item, identity, provider});
    };
    // connectProvider takes a provider and no item. A bare "item" without "=" counts as absent and
    // is accepted, whereas "item=x" makes the request invalid.
    const auto connectBox = request(ContextAction::connectProvider, std::nullopt, std::nullopt, box);
    // Here a provider must be absent, but a name that is not recognised, such as "icloud", counts
    // as absent. So provider=icloud is accepted while provider=box is not.
    const auto disconnectAll = request(ContextAction::disconnectAllProviders, std::nullopt, std::nullopt, std::nullopt);
    // The provider comes from the item's identity, not from the URL. Naming a known provider as
    // well is refused, even the matching one; an unknown name is ignored.
    const auto forget = request(ContextAction::forgetPassword, storage, capitalTVA, box);
    // Logging out needs a provider's root as the item; a provider alone is not enough. The URL may
    // repeat the provider if it agrees with the root, so "dropbox" beside a Box root is refused.
    const auto logOutRoot = request(ContextAction::logOutProvider, root, boxRoot, box);
    const std::optional<ContextActionRequest> none;

    // The disconnectProvider rows accept a provider alone, a root alone, or both if they agree.
    // "item=" with nothing after it is present and invalid, unlike a bare "item". The expected
    // item and identity are filled only when the URL brings a root.
    const struct {
        std::string url;
        std::optional<ContextActionRequest> expected;
    } rows[] = {
        // Scheme, host and query.
        {contextTestURL("action=connectProvider&provider=box"), connectBox},
        {"TESSARINEMOUNT://cloud-context-action?action=connectProvider&provider=box", connectBox},
        {"TessarineMount://cloud-context-action?action=connectProvider&provider=box", connectBox},
        {"tessarinemount://Cloud-Context-Action?action=connectProvider&provider=box", none},
        {"tessarinemount://CLOUD-CONTEXT-ACTION?action=connectProvider&provider=box", none},
        {"tessarine://cloud-context-action?action=connectProvider&provider=box", none},
        {"tessarinemount:cloud-context-action?action=connectProvider&provider=box", none},
        {"tessarinemount:///?action=connectProvider&provider=box", none},
        {"tessarinemount://volume-sidebar-action?action=connectProvider&provider=box", none},
        {"tessarinemount://cloud-context-action", none},
        {"tessarinemount://cloud-context-action?", none},
        {"tessarinemount://cloud-context-action/a/path?action=connectProvider&provider=box#part", connectBox},
        {contextTestURL("action=connectProvider&provider=b%6Fx"), connectBox},
        {contextTestURL("action=connectProvider&provider=b%6"), none},
        {contextTestURL("action=connect Provider&provider=box"), none},
        // The action.
        {contextTestURL("provider=box"), none},
        {contextTestURL("action&provider=box"), none},
        {contextTestURL("action=&provider=box"), none},
        {contextTestURL("action=ConnectProvider&provider=box"), none},
        {contextTestURL("Action=connectProvider&provider=box"), none},
        {contextTestURL("action=connectProvider&action=disconnectAllProviders&provider=box"), connectBox},
        {contextTestURL("action=disconnectAll&action=disconnectAllProviders"), none},
        {contextTestURL("action=disconnectAllProviders&action=connectProvider&provider=box"), none},
        // connectProvider.
        {contextTestURL("action=connectProvider&provider=box&item=" + root), none},
        {contextTestURL("action=connectProvider&provider=box&item=x"), none},
        {contextTestURL("action=connectProvider&provider=Box"), none},
        {contextTestURL("action=connectProvider"), none},
        {contextTestURL("action=connectProvider&provider=box&provider=dropbox"), connectBox},
        {contextTestURL("action=connectProvider&provider=box&item"), connectBox},
        // disconnectAllProviders.
        {contextTestURL("action=disconnectAllProviders"), disconnectAll},
        {contextTestURL("action=disconnectAllProviders&provider=box"), none},
        {contextTestURL("action=disconnectAllProviders&provider=icloud"), disconnectAll},
        {contextTestURL("action=disconnectAllProviders&provider="), disconnectAll},
        {contextTestURL("action=disconnectAllProviders&item=" + root), none},
        // forgetPassword.
        {contextTestURL("action=forgetPassword&item=" + storage), forget},
        {contextTestURL("action=forgetPassword&item=" + storage + "&provider=box"), none},
        {contextTestURL("action=forgetPassword&item=" + storage + "&provider=dropbox"), none},
        {contextTestURL("action=forgetPassword&item=" + storage + "&provider=unknown"), forget},
        {contextTestURL("action=forgetPassword&item=" + folder), none},
        {contextTestURL("action=forgetPassword&item=" + textFile), none},
        {contextTestURL("action=forgetPassword&item=" + noRevision), none},
        {contextTestURL("action=forgetPassword&item=" + emptyRevision), none},
        {contextTestURL("action=forgetPassword&item=" + root), none},
        {contextTestURL("action=forgetPassword&item=" + undecodable), none},
        {contextTestURL("action=forgetPassword"), none},
        // logOutProvider.
        {contextTestURL("action=logOutProvider&item=" + root + "&provider=dropbox"), none},
        {contextTestURL("action=logOutProvider&item=" + root + "&provider=box"), logOutRoot},
        {contextTestURL("action=logOutProvider&item=" + root), logOutRoot},
        {contextTestURL("action=logOutProvider&item=" + storage), none},
        {contextTestURL("action=logOutProvider&provider=box"), none},
        {contextTestURL("action=logOutProvider&item=" + undecodable + "&provider=box"), none},
        // disconnectProvider.
        {contextTestURL("action=disconnectProvider&item=" + undecodable + "&provider=box"), none},
        {contextTestURL("action=disconnectProvider&item=&provider=box"), none},
        {contextTestURL("action=disconnectProvider&provider=box"),
         request(ContextAction::disconnectProvider, std::nullopt, std::nullopt, box)},
        {contextTestURL("action=disconnectProvider&item&provider=box"),
         request(ContextAction::disconnectProvider, std::nullopt, std::nullopt, box)},
        {contextTestURL("action=disconnectProvider&item=" + root),
         request(ContextAction::disconnectProvider, root, boxRoot, box)},
        {contextTestURL("action=disconnectProvider&item=" + root + "&provider=dropbox"), none},
        {contextTestURL("action=disconnectProvider&item=" + storage + "&provider=box"), none},
        {contextTestURL("action=disconnectProvider"), none},
        {contextTestURL("action=disconnectProvider&provider=dropbox&item=" +
                        encodeItemIdentifier(contextTestRoot(dropbox))),
         request(ContextAction::disconnectProvider, encodeItemIdentifier(contextTestRoot(dropbox)),
                 contextTestRoot(dropbox), dropbox)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // Compares optionals, so a row fails both when a bad URL is accepted and when a good one
        // yields other values.
        EXPECT_EQ(decodeContextAction(row.url), row.expected);
    }
}

// The item's value is the decoded text as it stands, whatever it holds.
TEST(CloudContextAction, TheItemIsPercentDecodedAndKeptAsWritten) {
    const std::string root = encodeItemIdentifier(contextTestRoot(CloudProviderKind::box));
    std::string escaped;
    // Escapes just the dots, so a text like "tvm-item-v2.AAAA" would travel as
    // "tvm-item-v2%2EAAAA".
    for (char c : root) escaped += c == '.' ? std::string("%2E") : std::string(1, c);
    const std::optional<ContextActionRequest> request =
        decodeContextAction(contextTestURL("action=logOutProvider&item=" + escaped));
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(request);
    // The request must hold the decoded text, equal to the original identifier; keeping the
    // escaped form would break later comparisons with it.
    EXPECT_EQ(request->itemIdentifier, root);
    EXPECT_EQ(request->identity, contextTestRoot(CloudProviderKind::box));
}

}  // namespace
}  // namespace tessarine
