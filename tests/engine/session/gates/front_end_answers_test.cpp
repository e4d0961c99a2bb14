/*
 * Builds the same few files in storages of five kinds and checks that looking a path up answers
 * exactly the entry it names. The parameterised tests fill a storage, open it through a
 * StorageSession and compare stat with exists, openFile and fileSize, so that the lookups cannot
 * drift apart. One of them also opens the storage with its output captured, to check what a
 * healthy open prints. The last test builds its own FAT16 image with outside tools and checks that
 * names listed from short entries open the same files. Tests skip when a tool they need is
 * missing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/crypto/base/stderr_capture.h"
#include "tests/engine/session/image_storages.h"

namespace tessarine {
namespace {

using image_storage::Format;

// The order matters: archive comes first and the rest follow image_storage::Format shifted by one,
// so fat16, which is 1 here, becomes Format(0).
enum class Store { archive, fat16, fat32, exfat, ntfs };

// The archive is answered apart because it has no Format: the subtraction would give -1. The
// result also ends up in test names, where GoogleTest accepts only letters, digits and
// underscores.
const char* storeName(Store store) {
    return store == Store::archive ? "archive" : image_storage::formatName(Format(int(store) - 1));
}

// "/docs/a.bin", "/50%.txt" and "/empty.txt" in a storage of the kind; NTFS
// also holds names with "*" and "?", which only it allows.
class LookupStorage {
public:
    // FilledStorage has to bring "/docs/a.bin" and "/empty.txt" itself, because the archive branch
    // writes neither, while an image starts empty and gets both here. The names with special
    // characters are added to either afterwards.
    explicit LookupStorage(Store store) {
        if (store == Store::archive) {
            archive_ = std::make_unique<session_test::FilledStorage>(session_test::Kind::archive);
        } else {
            const Format format = Format(int(store) - 1);
            skipReason_ = image_storage::missingTool(format);
            // Leaves both pointers null, so path() may not be called after this. Each test checks
            // skipReason() before it asks for the path.
            if (!skipReason_.empty()) return;
            image_storage::formatImage(format, folder_.file("volume.img"));
            container_ = std::make_unique<image_storage::ImageContainer>(folder_.file("volume.tvc"),
                                                                         folder_.file("volume.img"), "pw");
            // This writer lives only inside the branch, so it is gone before the second writer is
            // constructed on the same path.
            image_storage::EngineWriter writer(path());
            writer.directory("/docs");
            writer.file("/docs/a.bin", session_test::pattern(5000));
            writer.file("/empty.txt", {});
        }
        image_storage::EngineWriter writer(path());
        writer.file("/50%.txt", session_test::pattern(70, 3));
        if (store == Store::ntfs) {
            writer.file("/a*b", session_test::pattern(10, 4));
            writer.file("/q?", session_test::pattern(11, 5));
        }
    }
    const std::string& path() const { return archive_ ? archive_->path() : container_->path(); }
    const std::string& skipReason() const { return skipReason_; }

private:
    // Declared first and therefore destroyed last: the container, whose files lie in this folder,
    // goes before the folder does.
    tessarine::testing::TemporaryFolder folder_;
    std::unique_ptr<session_test::FilledStorage> archive_;
    std::unique_ptr<image_storage::ImageContainer> container_;
    std::string skipReason_;
};

struct Row {
    const char* path;
    const char* name;  // the entry's name; null when the path names nothing
    bool directory;
};

class ExactLookup : public ::testing::TestWithParam<Store> {};

TEST_P(ExactLookup, StatAndExistsAnswerTheNamedEntryOrNothing) {
    const Store store = GetParam();
    LookupStorage storage(store);
    if (!storage.skipReason().empty()) GTEST_SKIP() << storage.skipReason();
    StorageSession session(storage.path(), "pw", true);
    // The rows pin three rules. The root answers with an empty name, a trailing slash is accepted
    // after a directory but not after a file, and wildcards are plain characters. If "%" stood for
    // one character, "/docs/a.%%%" would find a.bin and "/5%%.txt" would find "50%.txt".
    std::vector<Row> rows = {
        {"/", "", true},
        {"", "", true},
        {"/docs", "docs", true},
        {"/docs/", "docs", true},
        {"docs", "docs", true},
        {"/docs/a.bin", "a.bin", false},
        {"/empty.txt", "empty.txt", false},
        {"/50%.txt", "50%.txt", false},
        {"/docs/a.bin/", nullptr, false},
        {"/empty.txt/", nullptr, false},
        {"/d*", nullptr, false},
        {"/*", nullptr, false},
        {"/docs/*", nullptr, false},
        {"/docs/a%bin", nullptr, false},
        {"/docs/a.%%%", nullptr, false},
        {"/docs/a?bin", nullptr, false},
        {"/docs/*.bin", nullptr, false},
        {"/5%%.txt", nullptr, false},
        {"/50*", nullptr, false},
        {"/d%cs/a.bin", nullptr, false},
        {"/d*/a.bin", nullptr, false},
        {"/nothing", nullptr, false},
        {"/docs/a.bin/more", nullptr, false},
        {"/docs/nothing/a.bin", nullptr, false},
    };
    // Here the special characters are part of real names, so "/a*b" must be found as written while
    // "/a*" and "/a%b", which would match it as patterns, must not.
    if (store == Store::ntfs) {
        rows.push_back({"/a*b", "a*b", false});
        rows.push_back({"/q?", "q?", false});
        rows.push_back({"/a*", nullptr, false});
        rows.push_back({"/q%", nullptr, false});
        rows.push_back({"/a%b", nullptr, false});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(storeName(store)) + " " + row.path);
        const std::optional<StorageEntry> entry = session.stat(row.path);
        EXPECT_EQ(session.exists(row.path), entry.has_value());
        if (!row.name) {
            // The message dereferences the entry, which is fine because GoogleTest evaluates it
            // only when the check fails, that is, when there is an entry.
            EXPECT_FALSE(entry) << "answered " << entry->name;
            continue;
        }
        // An assertion and not an expectation, since the lines below dereference the entry.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->attributes.contains(StorageEntry::Attributes::directory()), row.directory);
        if (!row.directory) {
            // The entry stat answers is the file openFile opens.
            StorageFileHandle file = session.openFile(row.path, false);
            EXPECT_EQ(session.fileSize(file), entry->size);
            session.closeFile(file);
        }
    }
}

TEST_P(ExactLookup, StatAndOpenFileAgreeOnLetterCase) {
    const Store store = GetParam();
    LookupStorage storage(store);
    if (!storage.skipReason().empty()) GTEST_SKIP() << storage.skipReason();
    StorageSession session(storage.path(), "pw", true);
    for (const char* path : {"/DOCS/A.BIN", "/Docs/a.bin", "/docs/A.bin", "/EMPTY.TXT", "/50%.TXT"}) {
        SCOPED_TRACE(std::string(storeName(store)) + " " + path);
        const std::optional<StorageEntry> entry = session.stat(path);
        // Stays empty when openFile throws a StorageError, which turns "cannot be opened" into a
        // value that can be compared with stat's answer. Another kind of exception still fails the
        // test.
        std::optional<StorageFileHandle> file;
        try {
            file = session.openFile(path, false);
        } catch (const StorageError&) {
        }
        // For NTFS this agreement is all that is asked: whether a differently cased name is found
        // at all is left open, as the branches below pass it by.
        EXPECT_EQ(entry.has_value(), file.has_value());
        // The archive compares names exactly; FAT and exFAT ignore letter case.
        if (store == Store::archive) {
            EXPECT_FALSE(entry);
        } else if (store != Store::ntfs) {
            EXPECT_TRUE(entry);
        }
        if (file) {
            // If the open succeeded where stat found nothing, the size is compared with the
            // largest 64-bit value, so the check fails without dereferencing an empty entry.
            EXPECT_EQ(session.fileSize(*file), entry ? entry->size : ~0ull);
            session.closeFile(*file);
        }
    }
    // A trailing slash must not change how case is treated. For the archive the right side is
    // false, so "/DOCS/" has to be missing too.
    EXPECT_EQ(session.stat("/DOCS/").has_value(), store != Store::archive && session.stat("/DOCS").has_value());
}

// Opens and reads the storage, closing it again; what it wrote to standard
// output and to the engine log (standard error).
struct OpenOutput {
    std::string out, log;
};
// Both captures begin before the session exists, and the session is closed and destroyed before
// either text is taken, so anything printed while closing counts as well.
OpenOutput openQuietly(const std::string& path) {
    ::testing::internal::CaptureStdout();
    StderrCapture capture;
    {
        StorageSession session(path, "pw", true);
        // Three is the least each kind holds in its root: "docs", "empty.txt" and "50%.txt".
        EXPECT_GE(session.list("/").size(), 3u);
        EXPECT_EQ(session.readFile("/docs/a.bin").size(), session.stat("/docs/a.bin")->size);
        session.close();
    }
    OpenOutput output;
    output.log = capture.text();
    output.out = ::testing::internal::GetCapturedStdout();
    return output;
}

TEST_P(ExactLookup, HealthyOpensWriteNothingToStandardOutputAndNoWarning) {
    const Store store = GetParam();
    LookupStorage storage(store);
    if (!storage.skipReason().empty()) GTEST_SKIP() << storage.skipReason();
    ::unsetenv("TESSARINE_ENGINE_DEBUG");
    // The variable is cleared first because a value inherited from the environment could turn
    // debug lines on and fail the check for an empty log.
    OpenOutput quiet = openQuietly(storage.path());
    EXPECT_EQ(quiet.out, "");
    // Debug lines are off by default: nothing else belongs in the log of a healthy open.
    EXPECT_EQ(quiet.log, "");
    // Adds nothing when the log is empty. When it is not, this tells whether a warning was among
    // the lines.
    EXPECT_EQ(quiet.log.find("[W]"), std::string::npos);

    // With debug lines on, the library's progress reaches the log at debug level, never standard output.
    ::setenv("TESSARINE_ENGINE_DEBUG", "1", 1);
    // Relies on the engine noticing the changed variable at a later open in the same process.
    OpenOutput verbose = openQuietly(storage.path());
    ::unsetenv("TESSARINE_ENGINE_DEBUG");
    EXPECT_EQ(verbose.out, "");
    EXPECT_EQ(verbose.log.find("[W]"), std::string::npos) << verbose.log;
    EXPECT_EQ(verbose.log.find("[E]"), std::string::npos) << verbose.log;
    // NTFS must log its own progress text. For FAT and exFAT one debug line is enough, and the
    // archive is not required to log anything.
    if (store == Store::ntfs) {
        EXPECT_NE(verbose.log.find("MFT records"), std::string::npos) << verbose.log;
    } else if (store != Store::archive) {
        EXPECT_NE(verbose.log.find("[D]"), std::string::npos) << "the probe for NTFS found none";
    }
}

// A FAT16 image filled by mcopy: 8.3 names with Western accented letters that
// mtools stores as short names only, in its default code page (850), and one
// short name rewritten to code page 932 bytes.
TEST(ShortNames, ListInTheirCodePageAndOpenByTheListedName) {
    using tessarine::testing::runProgram;
    if (!tessarine::testing::programExists("mcopy") || !tessarine::testing::programExists("mkfs.fat"))
        GTEST_SKIP() << "mtools and dosfstools are not installed";
    tessarine::testing::TemporaryFolder folder;
    const std::string image = folder.file("short.img");
    image_storage::formatImage(Format::fat16, image);
    const std::vector<std::string> names = {"CAFÉ.TXT", "FAÇADE.DOC", "RÉSUMÉ.TXT",   "Ü.TXT",
                                            "ÇA",       "JP.TXT",     "CAFÉ/MENU.TXT"};
    std::map<std::string, std::vector<uint8_t>> contents;
    // The locale makes the tools read the arguments as UTF-8, and the empty configuration keeps a
    // user's mtools settings out. The directory must exist before the loop copies "CAFÉ/MENU.TXT"
    // into it.
    ASSERT_EQ(runProgram({"env", "LC_ALL=C.UTF-8", "MTOOLSRC=/dev/null", "mmd", "-i", image, "::/CAFÉ"}), 0);
    uint8_t seed = 1;
    for (const std::string& name : names) {
        // Sizes run from 1097 bytes for seed 1 to 1679 for seed 7, so a name that opened the wrong
        // file would show in the size as well as in the bytes.
        std::vector<uint8_t> bytes = session_test::pattern(1000 + 97 * seed, seed);
        ++seed;
        const std::string source = folder.file("source");
        interface_test::writeFile(source, bytes);
        ASSERT_EQ(
            runProgram({"env", "LC_ALL=C.UTF-8", "MTOOLSRC=/dev/null", "mcopy", "-i", image, source, "::/" + name}), 0)
            << name;
        contents["/" + name] = bytes;
    }
    // "JP      TXT" becomes the code page 932 bytes of "日本".
    std::vector<uint8_t> bytes = image_storage::readBytes(image);
    // A short entry stores eight name bytes padded with spaces, then three extension bytes without
    // a dot, so "JP.TXT" lies on the volume in this form.
    const std::string plain = "JP      TXT";
    auto at = std::search(bytes.begin(), bytes.end(), plain.begin(), plain.end());
    ASSERT_NE(at, bytes.end());
    // Two double-byte characters take four bytes: they replace "JP" and two of the six padding
    // spaces, and the name field keeps its length.
    const uint8_t japanese[4] = {0x93, 0xFA, 0x96, 0x7B};
    std::copy(japanese, japanese + 4, at);
    interface_test::writeFile(image, bytes);
    contents["/日本.TXT"] = contents["/JP.TXT"];
    contents.erase("/JP.TXT");

    image_storage::ImageContainer container(folder.file("short.tvc"), image, "pw");
    StorageSession session(container.path(), "pw", true);
    std::set<std::string> root, cafe;
    for (const StorageEntry& entry : session.list("/")) root.insert(entry.name);
    for (const StorageEntry& entry : session.list("/CAFÉ")) cafe.insert(entry.name);
    EXPECT_EQ(root, (std::set<std::string>{"CAFÉ", "CAFÉ.TXT", "FAÇADE.DOC", "RÉSUMÉ.TXT", "Ü.TXT", "ÇA", "日本.TXT"}));
    EXPECT_EQ(cafe, std::set<std::string>{"MENU.TXT"});
    for (const auto& [path, expected] : contents) {
        SCOPED_TRACE(path);
        EXPECT_EQ(session.readFile(path), expected);
        const std::optional<StorageEntry> entry = session.stat(path);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->size, expected.size());
    }
    // Letter case aside, as for every FAT name.
    EXPECT_EQ(session.readFile("/café.txt"), contents["/CAFÉ.TXT"]);
    EXPECT_TRUE(session.stat("/CAFÉ/"));
    // Folding case must not drop accents: É and E remain different letters.
    EXPECT_FALSE(session.stat("/CAFE.TXT"));
}

INSTANTIATE_TEST_SUITE_P(Storages, ExactLookup,
                         ::testing::Values(Store::archive, Store::fat16, Store::fat32, Store::exfat, Store::ntfs),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return std::string(storeName(info.param));
                         });

}  // namespace
}  // namespace tessarine
