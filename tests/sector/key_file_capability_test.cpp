/*
 * Key files are selected by path, turned into transfer documents and back, and opened as read-only
 * descriptors that last for one closure. The fixture gives each test a temporary folder with two
 * key files of known content. Refusals are compared as errno values taken from the thrown error,
 * where 0 stands for no error. Tests that edit, move or delete a file do so after the capability
 * was made, since the recorded identity is what a later open is checked against.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/errors/platform_error.h"
#include "base/values/base64.h"
#include "platform/files/file_bookmark.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_unlock_capabilities.h"
#include "tests/support/file_handle_probe.h"
#include "tests/support/interface_support.h"
#include "tests/support/shell_command.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using testing::TemporaryFolder;
using testing::thrownErrorCode;

// The descriptor that opendir itself uses is counted too. It is there in every call, so two
// results can be compared with each other, but one alone is one too high.
size_t openDescriptorCount() {
    size_t count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count;
}

// The stream is a temporary and is closed at the end of the statement, so the contents are in the
// file when this returns. Truncating an existing file keeps its inode.
void writeKeyFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::vector<uint8_t> documentBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class KeyFileCapabilities : public ::testing::Test {
protected:
    void SetUp() override {
        writeKeyFile(folder.file("one.key"), "first key file");
        writeKeyFile(folder.file("two.key"), "second key file");
    }
    TemporaryFolder folder;
};

// The steps build on each other: the same two capabilities are used throughout while the files
// under them change, so the order of the edits matters.
TEST_F(KeyFileCapabilities, EditedFilesAreRefusedAndNoDescriptorIsLeftOpen) {
    const auto one = TVCKeyFileCapability::fromSelectedPath(folder.file("one.key"));
    const auto two = TVCKeyFileCapability::fromSelectedPath(folder.file("two.key"));
    const std::vector<TVCKeyFileCapability> both = {one, two};
    // Taken once both capabilities exist, so that a later difference can only come from the
    // opening calls.
    const size_t before = openDescriptorCount();

    std::vector<std::string> seen;
    TVCKeyFileCapability::withReadOnlyDescriptors(both, [&](std::span<const int32_t> descriptors) {
        ASSERT_EQ(descriptors.size(), 2u);
        for (int32_t fd : descriptors) {
            // Zeroed, and read with one byte kept back, so the text always ends in a null
            // character.
            char text[32] = {};
            // A failed ASSERT leaves only the closure, not the test; the comparison of seen
            // afterwards then fails too, because an entry is missing.
            ASSERT_GT(::pread(fd, text, sizeof text - 1, 0), 0);
            seen.push_back(text);
            // F_GETFL returns other status flags as well, so the access mode has to be masked out
            // before it is compared.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"first key file", "second key file"}));
    EXPECT_EQ(openDescriptorCount(), before);

    // The closure's error passes through; everything is closed.
    EXPECT_THROW(TVCKeyFileCapability::withReadOnlyDescriptors(
                     both, [](std::span<const int32_t>) { throw std::runtime_error("closure"); }),
                 std::runtime_error);
    EXPECT_EQ(openDescriptorCount(), before);

    // A change of mode alone (the change time) still opens.
    ASSERT_EQ(::chmod(folder.file("two.key").c_str(), 0400), 0);
    EXPECT_EQ(thrownErrorCode([&] { TVCKeyFileCapability::withReadOnlyDescriptors(both, [](auto) {}); }), 0);

    // A new modification time, and a same-size rewrite, are refused.
    const timeval later[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    // Sets the modification time without touching size or content, so the refusal that follows
    // rests on the time alone.
    ASSERT_EQ(::utimes(folder.file("two.key").c_str(), later), 0);
    EXPECT_EQ(thrownErrorCode([&] { TVCKeyFileCapability::withReadOnlyDescriptors(both, [](auto) {}); }), ESTALE);
    // Only two.key is stale at this point. An equal count shows that refusing one file of a list
    // does not leave the descriptor of the other one open.
    EXPECT_EQ(openDescriptorCount(), before);
    writeKeyFile(folder.file("one.key"), "FIRST KEY FILE");
    EXPECT_EQ(thrownErrorCode([&] { TVCKeyFileCapability::withReadOnlyDescriptors(both, [](auto) {}); }), ESTALE);
    EXPECT_EQ(openDescriptorCount(), before);

    // An empty list is no error: the closure still runs, exactly once, with an empty span. Callers
    // can therefore do their work in the closure without treating "no key files" separately.
    int calls = 0;
    TVCKeyFileCapability::withReadOnlyDescriptors(std::span<const TVCKeyFileCapability>(),
                                                  [&](std::span<const int32_t> none) {
                                                      EXPECT_TRUE(none.empty());
                                                      ++calls;
                                                  });
    EXPECT_EQ(calls, 1);
}

TEST_F(KeyFileCapabilities, TransferDocumentRoundTripsAndPythonReadsIt) {
    const auto capability = TVCKeyFileCapability::fromSelectedPath(folder.file("one.key"));
    const auto document = capability.transferData();
    // Bookmark and identity are both compared, because opening needs the first to find the file
    // and the second to tell whether it has changed.
    const auto back = TVCKeyFileCapability::fromTransferData(document);
    EXPECT_EQ(back.bookmark(), capability.bookmark());
    EXPECT_EQ(back.identity(), capability.identity());

    const std::string file = folder.file("transfer.json");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(document.data()), document.size());
    // The script stands in double quotes on the shell's command line, so it uses single quotes
    // only. validate=True makes Python reject characters outside the base64 alphabet instead of
    // skipping them.
    const std::string script =
        "import json,base64,sys; d=json.load(open(sys.argv[1])); i=d['identity'];"
        "print(d['version'], len(base64.b64decode(d['bookmark'], validate=True)), i['inode'], i['size'],"
        " i['modifiedNanoseconds'], sorted(i))";
    int status = 0;
    const std::string printed = testing::run("python3 -c \"" + script + "\" " + file, &status);
    ASSERT_EQ(status, 0) << printed;
    const auto& identity = capability.identity();
    // 14 is the length of "first key file". Sorting a dictionary lists its keys, so a renamed,
    // missing or additional identity field changes the printed line.
    EXPECT_EQ(printed, "1 " + std::to_string(capability.bookmark().size()) + " " + std::to_string(identity.inode) +
                           " 14 " + std::to_string(identity.modifiedNanoseconds) +
                           " ['changedNanoseconds', 'changedSeconds', 'device', 'inode', 'modifiedNanoseconds', "
                           "'modifiedSeconds', 'size']\n");
}

TEST_F(KeyFileCapabilities, TransferRefusals) {
    // Three bytes encode to "AQID", four characters without padding; the padding case below drops
    // the last one.
    const std::string bookmark = base64Encode(std::vector<uint8_t>{1, 2, 3});
    // Numbers are passed as text and pasted in unquoted, so that a case can hold forms such as 5.5
    // or -1.
    auto document = [&](const std::string& version, const std::string& mark, const std::string& size,
                        const std::string& nanoseconds) {
        return documentBytes(R"({"version":)" + version + R"(,"bookmark":")" + mark +
                             R"(","identity":{"device":1,"inode":2,"size":)" + size +
                             R"(,"modifiedSeconds":3,"modifiedNanoseconds":)" + nanoseconds +
                             R"(,"changedSeconds":4,"changedNanoseconds":0}})");
    };
    auto decode = [](const std::vector<uint8_t>& bytes) {
        return thrownErrorCode([&] { TVCKeyFileCapability::fromTransferData(bytes); });
    };
    // The largest nanosecond value below a full second is accepted, and 1000000000 is refused
    // further down. The bookmark and identity are made up, so decoding checks their form and
    // ranges but does not look for the file.
    EXPECT_EQ(decode(document("1", bookmark, "5", "999999999")), 0);
    EXPECT_EQ(decode(document("2", bookmark, "5", "0")), EINVAL);
    EXPECT_EQ(decode(document("1", "", "5", "0")), EINVAL);
    EXPECT_EQ(decode(document("1", bookmark, "-1", "0")), EINVAL);
    EXPECT_EQ(decode(document("1", bookmark, "5", "1000000000")), EINVAL);
    EXPECT_EQ(decode(document("1", bookmark, "5.5", "0")), EINVAL);
    EXPECT_EQ(decode(document("1", "AQI", "5", "0")), EINVAL) << "bad base64 padding";
    EXPECT_EQ(decode(documentBytes("{")), EINVAL);
    // No bytes at all are refused with the same code as broken JSON.
    EXPECT_EQ(decode({}), EINVAL);

    // Exactly the limit is read (padded with blanks), one byte more is refused.
    auto padded = document("1", bookmark, "5", "0");
    // JSON allows blanks after the document, so only the length changes and not what is decoded.
    padded.resize(TVCKeyFileCapability::maximumTransferBytes, ' ');
    EXPECT_EQ(decode(padded), 0);
    padded.push_back(' ');
    EXPECT_EQ(decode(padded), EINVAL);

    // Stays in force to the end of the test, so nothing that needs a background thread can follow.
    // The document decoded next is the accepted one without its blanks, which leaves the thread as
    // the only reason for EDEADLK.
    testing::ScopedMainThread main;
    EXPECT_EQ(decode(document("1", bookmark, "5", "0")), EDEADLK);
    EXPECT_EQ(thrownErrorCode([&] { TVCKeyFileCapability::fromSelectedPath(folder.file("one.key")); }), EDEADLK);
}

TEST_F(KeyFileCapabilities, MovedKeyFileOpensThroughItsHandleOnlyWithTheCapability) {
    const auto capability = TVCKeyFileCapability::fromSelectedPath(folder.file("one.key"));
    ASSERT_EQ(::mkdir(folder.file("elsewhere").c_str(), 0700), 0);
    // Renaming within the folder's file system keeps inode, size and modification time. The
    // identity still matches, and only the recorded path leads nowhere.
    ASSERT_EQ(::rename(folder.file("one.key").c_str(), folder.file("elsewhere/moved.key").c_str()), 0);
    int fd = -1;
    const int answer = openFileBookmark(capability.bookmark(), fd);
    // Closed before the branch below, so neither the skip nor a failed assertion leaves it open.
    if (fd >= 0) ::close(fd);
    // The probe tells which answer is right on this machine. Where handles cannot be reopened,
    // only the old path is left, and nothing is there any more, hence ENOENT.
    if (!testing::fileHandlesReopenIn(folder.path())) {
        EXPECT_EQ(answer, ENOENT);
        GTEST_SKIP() << "files cannot be reopened through their handles here (no CAP_DAC_READ_SEARCH or no handles)";
    }
    ASSERT_EQ(answer, 0);
    const std::vector<TVCKeyFileCapability> list = {capability};
    TVCKeyFileCapability::withReadOnlyDescriptors(list, [](std::span<const int32_t> descriptors) {
        char text[32] = {};
        EXPECT_GT(::pread(descriptors[0], text, sizeof text - 1, 0), 0);
        EXPECT_STREQ(text, "first key file");
    });

    // Once unlinked it is gone, even through its handle.
    ASSERT_EQ(::unlink(folder.file("elsewhere/moved.key").c_str()), 0);
    // The list opened a moment ago, and its descriptors were closed when the closure ended.
    // Nothing keeps the inode alive after the unlink, so the handle has no file to lead to.
    EXPECT_EQ(thrownErrorCode([&] { TVCKeyFileCapability::withReadOnlyDescriptors(list, [](auto) {}); }), ENOENT);
}

TEST_F(KeyFileCapabilities, UnlockGroupsKeepTheirOrderAndRefuseBadTransfers) {
    auto transfer = [&](const char* name) {
        return TVCKeyFileCapability::fromSelectedPath(folder.file(name)).transferData();
    };
    // Every file has its own text, so a descriptor handed over in the wrong group or order shows
    // up as wrong content.
    writeKeyFile(folder.file("backup.bin"), "backup");
    writeKeyFile(folder.file("private.p12"), "private");
    const std::vector<std::vector<uint8_t>> keys = {transfer("one.key"), transfer("two.key")};
    const auto group = TVCUnlockCapabilities::fromTransfers(keys, transfer("backup.bin"),
                                                            std::vector<std::vector<uint8_t>>{transfer("private.p12")});
    group.withCertificateDescriptors(
        [](std::span<const int32_t> keyFiles, std::optional<int32_t> backup, std::span<const int32_t> privateKeys) {
            auto contents = [](int32_t fd) {
                char text[32] = {};
                EXPECT_GT(::pread(fd, text, sizeof text - 1, 0), 0);
                return std::string(text);
            };
            // The sizes are asserted before indexing, since reading past the end of a span is
            // undefined.
            ASSERT_EQ(keyFiles.size(), 2u);
            EXPECT_EQ(contents(keyFiles[0]), "first key file");
            EXPECT_EQ(contents(keyFiles[1]), "second key file");
            ASSERT_TRUE(backup);
            EXPECT_EQ(contents(*backup), "backup");
            ASSERT_EQ(privateKeys.size(), 1u);
            EXPECT_EQ(contents(privateKeys[0]), "private");
        });
    // This closure has no parameter for private keys. A group that holds some is refused with
    // ENOTSUP rather than opened without them; the plain group below goes through the same method
    // without an error.
    EXPECT_EQ(thrownErrorCode([&] { group.withReadOnlyDescriptors([](auto, auto) {}); }), ENOTSUP);

    // The first bad transfer is thrown and nothing is built.
    const std::vector<std::vector<uint8_t>> bad = {transfer("one.key"), documentBytes(R"({"version":2})")};
    EXPECT_EQ(thrownErrorCode([&] { TVCUnlockCapabilities::fromTransfers(bad, std::nullopt, {}); }), EINVAL);
    // An empty vector is a backup that was given but cannot be read, which differs from nullopt,
    // no backup at all.
    EXPECT_EQ(thrownErrorCode([&] { TVCUnlockCapabilities::fromTransfers({}, std::vector<uint8_t>{}, {}); }), EINVAL);
    const auto plain = TVCUnlockCapabilities::fromTransfers({}, std::nullopt, {});
    int calls = 0;
    plain.withReadOnlyDescriptors([&](std::span<const int32_t> keyFiles, std::optional<int32_t> backup) {
        EXPECT_TRUE(keyFiles.empty());
        EXPECT_FALSE(backup);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tessarine
