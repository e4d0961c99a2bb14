/*
 * Runs the enforcer against real files and mounts, which needs root. A test captures a storage,
 * hands it to apply, and looks at the file itself and at the journal; passing an empty set later
 * means the file has left and its protection must go. The journal is what carries ownership from
 * one enforcer to the next and to the release calls, so several tests destroy the enforcer or
 * alter the journal in between. Where the file system keeps no flags, a read-only bind mount takes
 * their place. Guard objects undo flags, modes, capabilities and mounts when a test ends early.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "guard/control/state_files.h"
#include "guard/runtime/immutable_flag_journal.h"
#include "guard/runtime/immutable_flags.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// Answers false also when the file cannot be opened or its file system has no flags, so a true
// answer is the stronger evidence. O_NONBLOCK keeps the open from waiting on a FIFO.
bool immutable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool answer = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    if (fd >= 0) ::close(fd);
    return answer;
}

// Reads the flags first so that the others are kept when one bit changes. The descriptor is
// read-only because a file that is already immutable cannot be opened for writing, not even to
// clear the flag. Failures are passed over; tests check the outcome with immutable().
void changeImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
}

// A folder whose files lose every immutable flag when the test ends, however it ends.
class FlagSafeFolder {
public:
    // Storages go into a subfolder and the journal lies beside it, so a test can give the storage
    // folder to another owner without giving away the journal.
    FlagSafeFolder() { std::filesystem::create_directories(folder_.file("files")); }
    // This body runs before folder_ is destroyed. The order matters because an immutable file
    // cannot be unlinked, so the flags have to be gone before the folder can be removed.
    ~FlagSafeFolder() {
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder_.path(), ignored))
            if (item.is_regular_file(ignored)) changeImmutable(item.path(), false);
    }
    std::string file(const std::string& name) const { return folder_.file("files/" + name); }
    std::string journal() const { return folder_.file("immutable.json"); }
    const std::string& path() const { return folder_.path(); }
    // The copies a damaged journal left beside it.
    std::vector<std::string> damagedJournals() const {
        std::vector<std::string> copies;
        for (const auto& item : std::filesystem::directory_iterator(folder_.path()))
            if (item.path().filename().string().starts_with("immutable.json.damaged-")) copies.push_back(item.path());
        return copies;
    }
    // Looks through all regular files below the folder, the journal included, so it also notices a
    // flag left on a file the test did not name.
    bool anyFlagged() const {
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder_.path(), ignored))
            if (item.is_regular_file(ignored) && immutable(item.path())) return true;
        return false;
    }

private:
    testing::TemporaryFolder folder_;
};

class ImmutableFlags : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
    }
    // Writes the file anew before capturing it, so it must be called before the file is protected.
    // The capture error is dropped; callers see a failure as a null pointer.
    std::shared_ptr<const StorageGuardCapturedStorage> held(const std::string& path) {
        std::ofstream(path) << "storage";
        StorageGuardCaptureError error{};
        return StorageGuardCapturedStorage::capture(path, true, error);
    }
    std::vector<std::string> log;
    // Every enforcer and release call in a test shares this logger, so log gathers their lines in
    // order. A test that cares about one step clears it first.
    ImmutableFlagEnforcer::Log logger = [this](const std::string& line) { log.push_back(line); };
};

TEST_F(ImmutableFlags, ProtectedFileRefusesChangeUntilItLeaves) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    EXPECT_TRUE(enforcer.apply({captured}).empty());
    EXPECT_TRUE(immutable(folder.file("x.tvc")));
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);
    EXPECT_EQ(readImmutableFlagJournal(folder.journal())[0].path, folder.file("x.tvc"));
    // O_TRUNC is tried with read-only access because it changes the contents without asking for
    // write access.
    for (int mode : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC}) {
        // Cleared so that an EPERM left by an earlier call cannot pass for this one's.
        errno = 0;
        EXPECT_LT(::open(folder.file("x.tvc").c_str(), mode), 0) << mode;
        EXPECT_EQ(errno, EPERM) << mode;
    }
    // Removing, renaming and linking are refused too, as each would change the inode's names or
    // link count; otherwise the path could be given to another file while the contents stayed
    // intact.
    EXPECT_NE(::unlink(folder.file("x.tvc").c_str()), 0);
    EXPECT_NE(::rename(folder.file("x.tvc").c_str(), folder.file("y.tvc").c_str()), 0);
    EXPECT_NE(::link(folder.file("x.tvc").c_str(), folder.file("z.tvc").c_str()), 0);
    const int reader = ::open(folder.file("x.tvc").c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    if (reader >= 0) ::close(reader);

    // The flag is taken away directly, without telling the enforcer. The same set is then applied
    // again, so apply has to look at the file and not rely on having flagged it before.
    changeImmutable(folder.file("x.tvc"), false);
    enforcer.apply({captured});
    EXPECT_TRUE(immutable(folder.file("x.tvc"))) << "a flag cleared behind the service is restored";

    EXPECT_TRUE(enforcer.apply({}).empty());
    EXPECT_FALSE(folder.anyFlagged());
    EXPECT_TRUE(readImmutableFlagJournal(folder.journal()).empty());
    // A truncate that works shows the release on the file itself, beyond what the flag reading
    // says.
    EXPECT_EQ(::truncate(folder.file("x.tvc").c_str(), 0), 0);
}

// Every change the owner of a file and its folder could make, tried in a child
// running as that owner; answers the operations that did not fail with EPERM.
std::vector<std::string> changesNotRefusedForOwner(const std::string& folder, uid_t owner) {
    int report[2];
    if (::pipe(report) != 0) return {"pipe"};
    // The identity is changed in a child because giving up root in all three user ids cannot be
    // undone, and the test process still needs root afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string failures;
        // The group goes first: once the user id is no longer 0, the process may not choose its
        // group any more.
        if (::setresgid(owner, owner, owner) != 0 || ::setresuid(owner, owner, owner) != 0) failures += "setuid ";
        const std::string file = folder + "/x.tvc";
        // Success and any error other than EPERM both count as not refused, so a missing file or a
        // plain permission error (EACCES) is not mistaken for the flag's work.
        auto refused = [&](const char* what, int result) {
            if (result >= 0 || errno != EPERM) failures += std::string(what) + " ";
        };
        refused("O_WRONLY", ::open(file.c_str(), O_WRONLY));
        refused("O_RDWR", ::open(file.c_str(), O_RDWR));
        refused("O_TRUNC", ::open(file.c_str(), O_RDONLY | O_TRUNC));
        refused("truncate", ::truncate(file.c_str(), 0));
        // The order matters once the flag is gone. Unlink then removes x.tvc, rename-away finds
        // nothing and fails with ENOENT, which still counts, and rename-onto moves "other" into
        // place so that link and chmod have a file again. That makes nine names from nine
        // attempts.
        refused("unlink", ::unlink(file.c_str()));
        refused("rename-away", ::rename(file.c_str(), (folder + "/y.tvc").c_str()));
        refused("rename-onto", ::rename((folder + "/other").c_str(), file.c_str()));
        refused("link", ::link(file.c_str(), (folder + "/z.tvc").c_str()));
        refused("chmod", ::chmod(file.c_str(), 0666));
        // Protection must not stop reading, so here a failure is what gets reported. The name is
        // recorded beside the others and would spoil both the empty and the nine-name result.
        const int reader = ::open(file.c_str(), O_RDONLY);
        if (reader < 0) failures += "O_RDONLY-failed ";
        // The report is far smaller than a pipe's buffer, so one write carries it whole. Leaving
        // through _exit keeps the child from running the test program's exit handlers and the
        // parent's destructors.
        [[maybe_unused]] ssize_t written = ::write(report[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own write end by now. If it had not, read would never see the end
    // of the pipe after the child exits, and the loop below would hang.
    std::string text;
    char buffer[256];
    ssize_t length = 0;
    while ((length = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(length));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> names;
    // Each name ends in a space and holds none itself, so reading words gives the names back, and
    // an empty report gives an empty list.
    std::istringstream words(text);
    for (std::string word; words >> word;) names.push_back(word);
    return names;
}

TEST_F(ImmutableFlags, EvenTheOwnerCannotChangeAProtectedFile) {
    FlagSafeFolder folder;
    const uid_t owner = 65534;
    const std::string directory = std::filesystem::path(folder.file("x.tvc")).parent_path();
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    std::ofstream(folder.file("other")) << "other";
    // Owning the folder as well as the files would normally allow every change tried, which leaves
    // the flag as the reason for EPERM. It has to happen before apply, since an immutable file
    // refuses chown. The chmod that follows lets this user pass through the enclosing folder.
    for (const auto& path : {directory, folder.file("x.tvc"), folder.file("other")})
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ::chmod(std::filesystem::path(directory).parent_path().c_str(), 0755);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    ASSERT_TRUE(enforcer.apply({captured}).empty());
    EXPECT_EQ(changesNotRefusedForOwner(directory, owner), std::vector<std::string>{});
    enforcer.apply({});
    EXPECT_EQ(changesNotRefusedForOwner(directory, owner).size(), 9u) << "after release every change works";
}

TEST_F(ImmutableFlags, AFlagThatWasThereStaysAndIsNeverJournaled) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    // Set before the enforcer exists and with no journal entry, so the flag belongs to someone
    // else. Apply counts the file as protected but records nothing, and the later release
    // therefore leaves it alone.
    changeImmutable(folder.file("x.tvc"), true);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    EXPECT_TRUE(enforcer.apply({captured}).empty());
    EXPECT_EQ(enforcer.journaledCount(), 0u);
    enforcer.apply({});
    EXPECT_TRUE(immutable(folder.file("x.tvc")));
}

TEST_F(ImmutableFlags, ReleaseAllClearsOnlyFilesThatStillMatch) {
    FlagSafeFolder folder;
    const auto first = held(folder.file("a.tvc"));
    const auto second = held(folder.file("b.tvc"));
    ASSERT_TRUE(first && second);
    {
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        enforcer.apply({first, second});
    }  // a service that stops keeps its flags
    EXPECT_TRUE(immutable(folder.file("a.tvc")));
    // The entries are read back and edited rather than made up, so a.tvc's still matches its file
    // in every field while b.tvc's keeps only the path right.
    auto entries = readImmutableFlagJournal(folder.journal());
    ASSERT_EQ(entries.size(), 2u);
    // b.tvc's entry now names another file at the same path.
    for (auto& entry : entries)
        if (entry.path == folder.file("b.tvc")) entry.node.inode += 1000000;
    // The text is put together by hand on a single line and leaves out the user, so this also
    // shows that a release works from such a journal.
    replaceStateFile(folder.journal(), [&] {
        std::string text = "[";
        for (size_t i = 0; i < entries.size(); ++i)
            text += (i ? "," : "") + std::string("{\"device\":") + std::to_string(entries[i].node.device) +
                    ",\"inode\":" + std::to_string(entries[i].node.inode) +
                    ",\"birthSeconds\":" + std::to_string(entries[i].node.birthSeconds) +
                    ",\"birthNanoseconds\":" + std::to_string(entries[i].node.birthNanoseconds) + ",\"path\":\"" +
                    entries[i].path + "\",\"bootId\":\"" + entries[i].bootId + "\"}";
        return text + "]";
    }());
    // False because b.tvc's entry could not be settled. That entry stays in the journal, while
    // a.tvc's is released and dropped.
    EXPECT_FALSE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger));
    EXPECT_FALSE(immutable(folder.file("a.tvc")));
    EXPECT_TRUE(immutable(folder.file("b.tvc"))) << "a non-matching file is never touched";
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);
    EXPECT_EQ(readImmutableFlagJournal(folder.journal())[0].path, folder.file("b.tvc"));
}

TEST_F(ImmutableFlags, ARestartKeepsTheFlagsOfMountedStoragesAndStillOwnsThem) {
    FlagSafeFolder folder;
    const auto mounted = held(folder.file("a.tvc"));
    const auto unmounted = held(folder.file("b.tvc"));
    ASSERT_TRUE(mounted && unmounted);
    {
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        enforcer.apply({mounted, unmounted});
    }
    // Entries for which the callback answers true keep their flag and their place in the journal;
    // the others are released. Here a.tvc is kept and b.tvc is let go.
    EXPECT_FALSE(ImmutableFlagEnforcer::releaseJournaled(
        folder.journal(), logger, [&](const ImmutableFlagJournalEntry& entry) { return entry.node == mounted->node; }));
    EXPECT_TRUE(immutable(folder.file("a.tvc")));
    EXPECT_FALSE(immutable(folder.file("b.tvc")));
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);

    // The new enforcer finds a.tvc already flagged, but with a journal entry. That entry is the
    // whole difference from a flag someone else set, and it is why the empty apply may clear it.
    ImmutableFlagEnforcer next(folder.journal(), logger);
    next.apply({mounted});
    next.apply({});
    EXPECT_FALSE(folder.anyFlagged()) << "a journaled flag found set is this service's own";
    EXPECT_TRUE(readImmutableFlagJournal(folder.journal()).empty());
}

// The journal's text with the line that names `path` changed by `damage`.
std::string damagedJournalLine(const std::string& journal, const std::string& path,
                               const std::function<std::string(const std::string&)>& damage) {
    // The path is looked for with its quotes, so a longer path that merely contains it does not
    // match. Getline drops the newline and the loop puts it back, which leaves the other lines
    // unchanged.
    std::istringstream lines(readStateFile(journal).value_or(""));
    std::string text;
    for (std::string line; std::getline(lines, line);)
        text += (line.find("\"" + path + "\"") != std::string::npos ? damage(line) : line) + "\n";
    return text;
}

TEST_F(ImmutableFlags, ReleaseAllClearsWhatADamagedJournalStillHoldsAndKeepsTheOriginal) {
    // The first damage leaves a line that is no JSON at all. The second leaves valid JSON with a
    // field of the wrong type: "inode":42 becomes "inode":"42".
    const std::pair<const char*, std::function<std::string(const std::string&)>> damages[] = {
        {"cut inside b's entry", [](const std::string& line) { return line.substr(0, line.size() / 2); }},
        {"b's inode written as text",
         [](const std::string& line) {
             return std::regex_replace(line, std::regex(R"("inode":(\d+))"), R"("inode":"$1")");
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        FlagSafeFolder folder;
        const auto first = held(folder.file("a.tvc"));
        const auto second = held(folder.file("b.tvc"));
        ASSERT_TRUE(first && second);
        // The enforcer is a temporary and is gone at the end of this statement; the flags and the
        // journal stay, as after a service that stopped.
        ImmutableFlagEnforcer(folder.journal(), logger).apply({first, second});
        const std::string damaged = damagedJournalLine(folder.journal(), folder.file("b.tvc"), damage);
        replaceStateFile(folder.journal(), damaged);
        // The journal is made readable for everyone so that the 0600 expected of the copy below
        // cannot simply have been taken over from it.
        ASSERT_EQ(::chmod(folder.journal().c_str(), 0644), 0);
        log.clear();

        EXPECT_FALSE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger))
            << "what could not be read is reported";
        EXPECT_FALSE(immutable(folder.file("a.tvc"))) << "what could be read is released";
        EXPECT_TRUE(immutable(folder.file("b.tvc")));
        const auto copies = folder.damagedJournals();
        ASSERT_EQ(copies.size(), 1u);
        // The copy must equal the damaged text byte for byte, because it is now the only record of
        // b.tvc: the journal itself is rewritten as an empty list although b.tvc keeps its flag.
        EXPECT_EQ(readStateFile(copies[0]), damaged);
        struct stat status {};
        ASSERT_EQ(::stat(copies[0].c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(readStateFile(folder.journal()), "[]\n");
        bool copyLogged = false;
        // The log has to give the copy's full path, so that whoever reads it can find the entries
        // that were not released.
        for (const auto& line : log) copyLogged |= line.find(copies[0]) != std::string::npos;
        EXPECT_TRUE(copyLogged);

        EXPECT_TRUE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger)) << "the journal is whole again";
        // Still one copy: a run over a whole journal sets nothing aside.
        EXPECT_EQ(folder.damagedJournals().size(), 1u);
    }
}

TEST_F(ImmutableFlags, AServiceStartsOverADamagedJournalAndStillOwnsWhatItCouldRead) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("a.tvc"));
    ASSERT_TRUE(captured);
    ImmutableFlagEnforcer(folder.journal(), logger).apply({captured});
    // Torn bytes go before the journal and an unfinished entry after it, so the one good line in
    // the middle has to be found between two kinds of damage.
    replaceStateFile(folder.journal(),
                     "\x01\x02 torn\n" + readStateFile(folder.journal()).value_or("") + "{\"device\":");

    ImmutableFlagEnforcer next(folder.journal(), logger);
    // Checked before any apply: the constructor alone reads the journal, salvages the entry and
    // sets the damaged text aside.
    EXPECT_EQ(next.journaledCount(), 1u);
    EXPECT_EQ(folder.damagedJournals().size(), 1u);
    next.apply({captured});
    next.apply({});
    EXPECT_FALSE(folder.anyFlagged()) << "the salvaged entry makes the flag the service's own";
    EXPECT_EQ(readStateFile(folder.journal()), "[]\n");
}

TEST_F(ImmutableFlags, AStorageInAFolderWhoseNameIsNotUtf8IsProtectedAndReleased) {
    FlagSafeFolder folder;
    // 0xe9 followed by a space and a lone 0xff are both invalid in UTF-8, though Linux accepts
    // them in a name. The path must come back exactly, or the release would look for a file that
    // does not exist.
    const std::string path = folder.file("caf\xe9 \xff/x.tvc");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const auto captured = held(path);
    ASSERT_TRUE(captured);
    {
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        EXPECT_TRUE(enforcer.apply({captured}).empty());
    }
    EXPECT_TRUE(immutable(path));
    EXPECT_NE(readStateFile(folder.journal()).value_or("").find("\"pathBytes\""), std::string::npos);
    const auto entries = readImmutableFlagJournal(folder.journal());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, path);
    EXPECT_TRUE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger));
    EXPECT_FALSE(immutable(path));
}

// Takes capabilities out of this thread's effective set until destroyed.
class LoweredCapabilities {
public:
    // Only the effective set is lowered. The permitted set keeps the capabilities, and that is
    // what allows the destructor to raise them again. If either system call fails, lowered() stays
    // false and there is nothing to put back.
    explicit LoweredCapabilities(std::initializer_list<int> capabilities) {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Version 3 of the interface spreads the capabilities over two 32-bit words.
        // CAP_LINUX_IMMUTABLE, number 9, is bit 9 of word 0; a capability numbered 40 would be bit
        // 8 of word 1.
        for (int capability : capabilities) lowered[capability / 32].effective &= ~(1u << (capability % 32));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~LoweredCapabilities() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool lowered() const { return lowered_; }

private:
    // Process id 0 means the calling thread, so other threads keep their capabilities.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// The folder's mode, put back whatever happens.
class FolderModeChange {
public:
    FolderModeChange(std::string path, mode_t mode) : path_(std::move(path)) {
        struct stat status {};
        // The old mode is read before chmod replaces it, and a failed stat stops the chmod, so
        // changed_ is true only when saved_ holds a real mode to return to.
        changed_ = ::stat(path_.c_str(), &status) == 0 && ::chmod(path_.c_str(), mode) == 0;
        saved_ = status.st_mode & 07777;
    }
    ~FolderModeChange() {
        if (changed_) ::chmod(path_.c_str(), saved_);
    }

private:
    std::string path_;
    mode_t saved_ = 0;
    bool changed_ = false;
};

TEST_F(ImmutableFlags, AFlagThatCannotBeSetAndAJournalThatCannotBeWrittenAreLoggedNotThrown) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    // An entry from before (a crash between journaling and setting the flag):
    // adding it is no write, dropping it after the failed flag is.
    writeImmutableFlagJournal(folder.journal(), {{captured->node, captured->path, currentBootId(), std::nullopt}});
    {
        // Mode 0500 takes away the right to create or replace files in the journal's folder. Root
        // would normally pass over that, which is why CAP_DAC_OVERRIDE is dropped together with
        // the capability for the flag. Leaving the block, by the skip as well, restores the
        // capabilities first and then the mode.
        FolderModeChange readOnly(folder.path(), 0500);
        LoweredCapabilities lowered({CAP_LINUX_IMMUTABLE, CAP_DAC_OVERRIDE});
        if (!lowered.lowered()) GTEST_SKIP() << "cannot lower this thread's capabilities";
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        StorageGuardNodeSet failed;
        // The failure comes back as the set of nodes left unprotected, so the caller can act on it
        // without catching anything.
        EXPECT_NO_THROW(failed = enforcer.apply({captured}));
        EXPECT_TRUE(failed.contains(captured->node));
    }
    EXPECT_FALSE(immutable(folder.file("x.tvc")));
    bool journalFailureLogged = false;
    for (const auto& line : log)
        journalFailureLogged |= line.find("Cannot drop the flag journal entry") != std::string::npos;
    EXPECT_TRUE(journalFailureLogged);
    // The entry could not be dropped while the folder was read-only, so it is still on disk after
    // the failed apply.
    EXPECT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);
    // With the folder writable again, the entry names a file that matches but has no flag. Nothing
    // is left to undo, so the entry is dropped and the answer is true.
    EXPECT_TRUE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger)) << "the stale entry finds no flag to keep";
    EXPECT_EQ(readStateFile(folder.journal()), "[]\n");
}

// A ramfs mounted for one test and unmounted whatever happens.
class RamfsMount {
public:
    explicit RamfsMount(const std::string& point) : point_(point) {
        std::filesystem::create_directories(point);
        // A mount that fails is only remembered, so the test can skip itself and the destructor
        // does not unmount something it never mounted.
        mounted_ = ::mount("ramfs", point.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~RamfsMount() {
        // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open
        // or a bind mount still lies inside it.
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string point_;
    bool mounted_ = false;
};

bool boundOntoItself(const std::string& path) {
    struct statx status {};
    // A regular file is the root of a mount only when something is mounted right on its path,
    // which is what a bind onto itself does. Whether that mount is read-only is not looked at
    // here; the tests try a write for that.
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 && S_ISREG(status.stx_mode) &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// A storage on a ramfs of its own, which keeps no file flags.
struct RamfsStorage {
    // The member order matters: ramfs needs the folder's path when it is built, and members are
    // destroyed in reverse, so the ramfs is unmounted while the folder still exists.
    FlagSafeFolder folder;
    RamfsMount ramfs{folder.file("ram")};
    std::string path = folder.file("ram/x.tvc");
};

// ramfs keeps no file flags: the file is bound read-only onto itself instead,
// journaled, restored when taken away and removed when the file leaves.
TEST_F(ImmutableFlags, AFileSystemWithoutFlagsGetsAReadOnlyBindMount) {
    RamfsStorage on;
    if (!on.ramfs.mounted()) GTEST_SKIP() << "cannot mount ramfs here";
    const auto& [folder, ramfs, path] = on;
    const auto captured = held(path);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    // The null check comes first in the condition, so a failed capture ends the test before apply
    // is called.
    ASSERT_TRUE(captured && enforcer.apply({captured}).empty());
    EXPECT_TRUE(boundOntoItself(path));
    const auto journal = readImmutableFlagJournal(folder.journal());
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_TRUE(journal[0].bindMount);
    errno = 0;
    // Here the refusals come from the mount and not from a flag, so the errors differ: EBUSY for
    // removing a mount point, EROFS for opening it to write. The link fails because the file now
    // lies in a different mount from its folder.
    EXPECT_NE(::unlink(path.c_str()), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_LT(::open(path.c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(::link(path.c_str(), folder.file("ram/y.tvc").c_str()), 0);

    // The bind is taken away behind the enforcer's back, and the same set is applied again, as
    // with the cleared flag in the first test of this fixture.
    ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0);
    enforcer.apply({captured});
    EXPECT_TRUE(boundOntoItself(path)) << "restored";
    enforcer.apply({});
    EXPECT_FALSE(boundOntoItself(path));
    EXPECT_EQ(enforcer.journaledCount(), 0u);
    // Unlink would still fail with EBUSY if the path were a mount point, so its success confirms
    // the release.
    EXPECT_EQ(::unlink(path.c_str()), 0);
}

// After a crash the journal tells --release-all which bind to take away;
// one whose file was replaced meanwhile is left alone.
TEST_F(ImmutableFlags, ReleaseAllDetachesJournaledBindsOfTheJournaledFileOnly) {
    RamfsStorage on;
    if (!on.ramfs.mounted()) GTEST_SKIP() << "cannot mount ramfs here";
    const auto& [folder, ramfs, path] = on;
    // The bind outlives the enforcer, as it outlives the service.
    ASSERT_TRUE(ImmutableFlagEnforcer(folder.journal(), logger).apply({held(path)}).empty());
    ASSERT_TRUE(boundOntoItself(path));
    auto forged = readImmutableFlagJournal(folder.journal());
    ASSERT_EQ(forged.size(), 1u);
    // The path stays right and only the inode is off by one, as if another file had taken the
    // name. The release must then answer false and leave the bind alone.
    forged[0].node.inode += 1;
    writeImmutableFlagJournal(folder.journal(), forged);
    EXPECT_FALSE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger));
    EXPECT_TRUE(boundOntoItself(path));
    // Taking the one away again makes the entry match the bound file. The same call now detaches
    // the bind and empties the journal, so the inode alone decided the earlier refusal.
    forged[0].node.inode -= 1;
    writeImmutableFlagJournal(folder.journal(), forged);
    EXPECT_TRUE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger));
    EXPECT_FALSE(boundOntoItself(path));
    EXPECT_TRUE(readImmutableFlagJournal(folder.journal()).empty());
}

}  // namespace
}  // namespace tessarine
