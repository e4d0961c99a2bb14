// Which items are storages, and the storage identifier against sha256sum with
// Python's uuid module setting the version and variant bits.

#include <gtest/gtest.h>

#include <fstream>

#include "cloudcore/identity/cloud_storage_locator.h"
#include "tests/cloudcore/identity/identity_oracles.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Kind = CloudFileProviderItemIdentity::Kind;

// A file that meets every condition for a locator except, possibly, its name. The rows below can
// therefore vary the name alone, or spoil one other member through `with`, and know what caused
// the result.
CloudFileProviderItemIdentity locatorTestFile(std::string name) {
    return {Kind::remoteItem,
            CloudProviderKind::oneDrive,
            "acct",
            "file-1",
            "folder-1",
            "parent",
            std::move(name),
            false,
            4096,
            std::string("rev-7"),
            std::string("meta"),
            std::string("sum"),
            12.5};
}

TEST(CloudStorageLocator, OnlyRemoteStorageFilesWithSizeAndRevisionHaveALocator) {
    // `change` is a generic parameter because each row passes a lambda of its own type. The
    // identity is built anew on each call, so an edit cannot leak into another row.
    const auto with = [](std::string name, auto change) {
        CloudFileProviderItemIdentity identity = locatorTestFile(std::move(name));
        change(identity);
        return identity;
    };
    // The rows pin down these rules: the name ends in .tvc or .tva in any case, with at least one
    // character before that extension. So ".tvc" fails while "..tvc" passes, its stem being a
    // single dot. A size of 0 counts as a size, but an empty revision counts as none.
    const struct {
        const char* what;
        CloudFileProviderItemIdentity identity;
        bool storage;
    } rows[] = {
        {"container", locatorTestFile("Vault.tvc"), true},
        {"archive in capitals", locatorTestFile("Vault.TVA"), true},
        {"mixed case", locatorTestFile("Vault.TvC"), true},
        {"only an extension", locatorTestFile(".tvc"), false},
        {"only an archive's extension", locatorTestFile(".TVA"), false},
        {"a dot before the extension", locatorTestFile("..tvc"), true},
        {"two dots", locatorTestFile("Vault.tvc.tva"), true},
        {"size 0", with("Vault.tva", [](auto& i) { i.size = 0; }), true},
        {"another extension", locatorTestFile("notes.txt"), false},
        {"storage extension inside", locatorTestFile("Vault.tvc.txt"), false},
        {"no dot", locatorTestFile("tvc"), false},
        {"a longer extension", locatorTestFile("Vault.tvcx"), false},
        {"trailing dot", locatorTestFile("Vault.tvc."), false},
        {"folder", with("Vault.tvc", [](auto& i) { i.isFolder = true; }), false},
        {"provider root", with("Vault.tvc", [](auto& i) { i.kind = Kind::providerRoot; }), false},
        {"no size", with("Vault.tvc", [](auto& i) { i.size.reset(); }), false},
        {"no revision", with("Vault.tvc", [](auto& i) { i.revision.reset(); }), false},
        {"empty revision", with("Vault.tvc", [](auto& i) { i.revision = ""; }), false},
        {"no optional member but size and revision",
         with("Vault.tvc",
              [](auto& i) {
                  // The counterpart of the "no size" and "no revision" rows: these three optionals
                  // may be empty without costing the item its locator.
                  i.metadataRevision.reset();
                  i.checksum.reset();
                  i.modifiedAt.reset();
              }),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::optional<CloudObjectLocator> locator = storageLocator(row.identity);
        // Rejected rows must leave the loop here. The comparison below dereferences the size,
        // which is empty in the row "no size".
        if (!row.storage) {
            EXPECT_EQ(locator, std::nullopt);
            continue;
        }
        const CloudFileProviderItemIdentity& i = row.identity;
        // Compares the whole locator, so a mix-up between the account, file and name texts would
        // show, not just whether a locator exists.
        EXPECT_EQ(locator, (CloudObjectLocator{i.provider, i.accountID, i.fileID, i.name, *i.size, i.revision}));
    }
}

// sha256sum of the joined text, then Python's uuid with version 5, which
// sets the same bits as the identifier's rule.
std::string oracleStorageIdentifier(const CloudObjectLocator& locator) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("joined");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before sha256sum reads it. The 0x1f separators keep the fields apart: "ab" and "c" do not
    // join to the same bytes as "a" and "bc".
    std::ofstream(path, std::ios::binary)
        << cloudProviderRawValue(locator.provider) << '\x1f' << locator.accountID << '\x1f' << locator.fileID;
    const ProcessResult digest = runProcess("/usr/bin/sha256sum", {path});
    EXPECT_EQ(digest.status, 0) << digest.output;
    // sha256sum prints 64 hex digits and then the path; the script keeps the first 32, which are
    // 16 bytes. Version 5 then fixes the first digit of the third group at 5 and the top bits of
    // the fourth at binary 10, as in 5E9A and AA8E of the example below.
    const std::vector<std::string> text = testing::pythonLines(
        "import sys, uuid; print(str(uuid.UUID(hex=sys.argv[1][:32], version=5)).upper())", {digest.output});
    // After a failed run pythonLines() has already recorded the failure; the empty answer only
    // avoids indexing an empty vector.
    return text.empty() ? "" : text[0];
}

// The literal is checked against both the code and the oracle, so an error shared by the two would
// still be caught.
TEST(CloudStorageIdentifier, TheExampleAndSha256sum) {
    const CloudObjectLocator example{CloudProviderKind::dropbox, "abc", "abc", "Vault.tvc", 1, std::string("r")};
    EXPECT_EQ(cloudStorageIdentifier(example).text(), "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD");
    EXPECT_EQ(oracleStorageIdentifier(example), "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD");

    // Inputs where a hash of joined text tends to go wrong: non-ASCII IDs, empty IDs that leave
    // only the separators after the provider, and 100 + 63 characters, which spread over more than
    // two 64-byte SHA-256 blocks.
    const CloudObjectLocator rows[] = {
        {CloudProviderKind::googleDrive, "J\u00f6rg.M\u00fcller@\u4f8b\u3048.jp", "1AbC-xyz_09", "", 0},
        {CloudProviderKind::yandexDisk, "\u0410\u043b\u0438\u0441\u0430", "disk:/\u0422\u0435\u0441\u0442.tvc", "", 0},
        {CloudProviderKind::box, "", "", "", 0},
        {CloudProviderKind::dropbox, std::string(100, 'a'), "id:" + std::string(60, 'z'), "", 0},
    };
    for (const CloudObjectLocator& locator : rows) {
        SCOPED_TRACE(locator.accountID);
        EXPECT_EQ(cloudStorageIdentifier(locator).text(), oracleStorageIdentifier(locator));
    }
}

// The identifier depends on provider, account and file ID alone, so a storage keeps it when it is
// renamed or rewritten.
TEST(CloudStorageIdentifier, NameSizeAndRevisionDoNotEnter) {
    const CloudObjectLocator base{CloudProviderKind::box, "acct", "file", "Vault.tvc", 10, std::string("r1")};
    const Uuid identifier = cloudStorageIdentifier(base);
    // Each copy departs from the base in one member, so a failing comparison points to that
    // member.
    CloudObjectLocator renamed = base, resized = base, revised = base, unrevised = base;
    renamed.displayName = "Other.tva";
    resized.size = 99;
    revised.revision = "r2";
    unrevised.revision.reset();
    for (const CloudObjectLocator& locator : {renamed, resized, revised, unrevised})
        EXPECT_EQ(cloudStorageIdentifier(locator), identifier);
    // The other half of the proof: an identifier that ignored all its input would pass the loop
    // above, so each member that does enter must change the result.
    CloudObjectLocator otherProvider = base, otherAccount = base, otherFile = base;
    otherProvider.provider = CloudProviderKind::dropbox;
    otherAccount.accountID = "acct2";
    otherFile.fileID = "file2";
    for (const CloudObjectLocator& locator : {otherProvider, otherAccount, otherFile})
        EXPECT_NE(cloudStorageIdentifier(locator), identifier);
}

}  // namespace
}  // namespace tessarine
