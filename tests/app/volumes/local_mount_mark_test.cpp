/*
 * Checks how the volume manager writes, refuses, clears and takes over the in-use mark of a
 * container, against real container files with the rest of the system faked. One blank container
 * is built on first use and copied for each case, and marks are put into the copies through the
 * engine's file channel. bindMarkEngine points the fake's mark members at those copies, so an
 * expectation can read the result back from the file as well as from the recorded calls. It runs
 * before a test queues its own errors or answers, which then stand in front of these defaults.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <fcntl.h>

#include "app/runtime/mount_texts.h"
#include "base/errors/platform_error.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/storage/tv_container.h"
#include "tests/app/volumes/local_mount_test_support.h"

namespace tessarine {
namespace {

using testing::attemptLocalMount;
using testing::errorLabel;
using testing::FakeManager;
using testing::localMountRequest;

// Writes or clears a mark below the C interface, which this build keeps from
// writing marks.
void writeMarkBelowInterface(const std::string& path, const std::optional<std::string>& mark) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // errno is read straight after the failed open, before another call can change it.
    if (fd < 0) throw PlatformError::posix(errno);
    cFileChannel channel(fd, false, true, path.c_str());
    // No mark and an empty mark are the same write: nullopt becomes "", and the tests read a
    // container cleared this way back as nullopt. A negative result is reported as a plain EIO,
    // without the cause.
    if (setBusiedName(&channel, mark.value_or("").c_str(), -1) < 0) throw PlatformError::posix(EIO);
}

// Containers made once for the file: the engine's key derivation is slow
// under the sanitizers. Each test copies the one it needs.
class MarkContainers {
public:
    // The function-local static is built by the first caller and lives until the program ends, so
    // the returned reference stays valid and the folder stays in place for later copies. Write
    // only to copies: a mark put on this file would show up in every container copied afterwards.
    static const std::string& blank() {
        static MarkContainers containers;
        return containers.path_;
    }

private:
    MarkContainers() : folder_("/dev/shm") {
        path_ = folder_.path() + "/blank.tvc";
        // The exception is caught inside the thread because one that leaves a std::thread function
        // ends the whole program. Its text travels through failure_, which is read only after the
        // join and so needs no lock.
        std::thread maker([this] {
            try {
                StorageSession::create(path_, "pw", 20u << 20, nullptr, false, nullptr)->close();
            } catch (const std::exception& error) {
                failure_ = error.what();
            }
        });
        maker.join();
        // ADD_FAILURE is used because the ASSERT macros return from the function and cannot stand
        // in a constructor. Construction still completes, so blank() hands out the path even when
        // no container could be made.
        if (!failure_.empty()) ADD_FAILURE() << failure_;
    }
    testing::VolumeTestFolder folder_;
    std::string path_;
    std::string failure_;
};

// A copy of the blank container in a folder of the test's own, carrying `mark`.
class MarkedContainer {
public:
    explicit MarkedContainer(std::optional<std::string> mark) : folder_("/dev/shm") {
        path_ = folder_.path() + "/x.tvc";
        std::filesystem::copy_file(MarkContainers::blank(), path_);
        // With nullopt the copy is left exactly as the blank one is; a given mark is written after
        // the copy, so the blank file is not touched.
        if (mark) setMark(*mark);
    }
    const std::string& path() const { return path_; }
    std::optional<std::string> mark() const {
        std::optional<std::string> found;
        // The engine is asked on a thread of its own. The join comes before the return, so the
        // captured reference to the local result is still alive when the thread writes it.
        std::thread([&] { found = StorageSession::busiedName(path_); }).join();
        return found;
    }
    void setMark(std::optional<std::string> mark) const { writeMarkBelowInterface(path_, mark); }

private:
    testing::VolumeTestFolder folder_;
    std::string path_;
};

// The fake's members that touch the container answer from the engine, and its
// claim of a marked container compares and sets as the live one does.
void bindMarkEngine(testing::FakeSystem& fake) {
    // Comes first, so that the more specific defaults set below are the ones left in force.
    fake.bindEngine();
    fake.setBusiedName.setDefault(writeMarkBelowInterface);
    fake.clearOwnedBusyMark.blocking = true;
    fake.clearOwnedBusyMark.setDefault(
        [](std::string path, std::string owned, std::optional<StorageSourceAccess::Identity>) {
            // An empty optional differs from every string, so an unmarked container answers false
            // just as one marked by somebody else does. With "E:Laptop" in the file and "M:Owned"
            // passed, nothing is written.
            if (StorageSession::busiedName(path) != owned) return false;
            writeMarkBelowInterface(path, std::nullopt);
            return true;
        });
    // The containers here are plain local files, so the manager is told that none of them sits on
    // an SMB share.
    fake.isSMBSource.setDefaultValue(false);
    fake.claimBusyTVC.blocking = true;
    fake.claimBusyTVC.setDefault(
        [](StorageURL url, StorageSourceAccess, std::string expected, std::string mark, std::vector<uint8_t>) {
            // The comparison comes before the write, so a refused claim leaves the file as the
            // other holder wrote it. ESTALE is what the caller sees when the mark is no longer the
            // one it was shown.
            if (StorageSession::busiedName(url.path()) != expected) throw PlatformError::posix(ESTALE);
            writeMarkBelowInterface(url.path(), mark);
        });
}

// Gives the mark in the form the container at the path stores it, which is why a path is needed
// besides the name. "Test Computer" has to be the name the fake system reports, because the
// expectations compare this text with marks the manager wrote itself.
std::string thisMacMark(const std::string& path) {
    std::string mark;
    std::thread([&] {
        mark = StorageSession::normalizedBusiedName(path, inUseMarkForThisMachine("Test Computer"));
    }).join();
    return mark;
}

TEST(LocalMountMark, MarkSourceInUseWritesThisComputersMarkAndRefusesOtherHolders) {
    FakeManager fixture;
    bindMarkEngine(fixture.fake);
    VolumeManager& manager = *fixture.manager;
    // Folds the three possible endings into one string for comparison: "wrote " and the mark
    // passed to the callback, "kept nothing", or the label of the thrown error. The coroutine uses
    // the lambda's captures while it runs, so the lambda must outlive it; waitFor ends each call
    // before the next statement.
    auto mark = [&](const std::string& path) -> QCoro::Task<std::string> {
        std::optional<std::string> written;
        try {
            const bool wrote =
                co_await manager.markSourceInUse(path, "x", false, [&](const std::string& m) { written = m; });
            co_return std::string(wrote ? "wrote " : "kept ") + written.value_or("nothing");
        } catch (...) {
            co_return errorLabel(std::current_exception());
        }
    };

    MarkedContainer unmarked(std::nullopt);
    // All containers in this test are copies of one blank, so the text normalized for this one is
    // also the expected mark of the others.
    const std::string mine = thisMacMark(unmarked.path());
    EXPECT_EQ(QCoro::waitFor(mark(unmarked.path())), "wrote " + mine);
    EXPECT_EQ(unmarked.mark(), mine);
    // The empty log is the difference from the stale case below: a first mark is written without a
    // message.
    EXPECT_TRUE(manager.log().isEmpty());

    // This computer's own leftover, no image attached: stale, written again.
    MarkedContainer stale(mine);
    EXPECT_EQ(QCoro::waitFor(mark(stale.path())), "wrote " + mine);
    EXPECT_TRUE(manager.log().endsWith(QStringLiteral("clearing a stale in-use mark left by this Mac")));
    // An older cut of this computer's mark counts as its own.
    MarkedContainer older(std::string("M:Test-Comput"));
    EXPECT_EQ(QCoro::waitFor(mark(older.path())), "wrote " + mine);

    // Still attached after the orphan removal: in use by this computer.
    MarkedContainer attached(mine);
    AttachedImage image;
    // The match is by path: an attached image with the container's own path turns the same mark
    // that was stale above into one in use.
    image.path = attached.path();
    fixture.fake.attachedImages.setDefaultValue(std::vector<AttachedImage>{image});
    EXPECT_EQ(QCoro::waitFor(mark(attached.path())),
              errorLabel(MountError::inUse("x", inUseMarkHolderDisplayName(mine))));
    // The count covers the whole fixture, so one orphan removal was asked for over the four
    // attempts so far.
    EXPECT_EQ(fixture.fake.count("removeOrphanedVolumes"), 1u);
    // A default stays until it is replaced, so the attached image is taken away before the cases
    // that must fail for the mark alone.
    fixture.fake.attachedImages.setDefaultValue(std::vector<AttachedImage>{});

    // The holder's name decides, not the letter in front: "M:Other" is refused although
    // "M:Test-Comput" was taken over above.
    for (const std::string other : {"E:Laptop", "M:Other"}) {
        MarkedContainer held(other);
        EXPECT_EQ(QCoro::waitFor(mark(held.path())),
                  errorLabel(MountError::inUse("x", inUseMarkHolderDisplayName(other))));
        EXPECT_EQ(held.mark(), other);
    }

    // A refused write of a read-only request mounts unmarked.
    fixture.fake.setBusiedName.pushError(PlatformError::posix(EROFS));
    // The container carries this computer's mark from the first case, so the manager gets as far
    // as writing and meets the queued EROFS. The callback does not run then, and the optional
    // stays empty.
    std::optional<std::string> none;
    EXPECT_FALSE(
        QCoro::waitFor(manager.markSourceInUse(unmarked.path(), "x", true, [&](const std::string& m) { none = m; })));
    EXPECT_EQ(none, std::nullopt);
    EXPECT_TRUE(manager.log().endsWith(QStringLiteral("container is read-only; mounting without an in-use mark")));
    // The same refusal for a request that wants to write is an error instead, because such a mount
    // may not go on without its mark.
    fixture.fake.setBusiedName.pushError(PlatformError::posix(EROFS));
    EXPECT_EQ(QCoro::waitFor(mark(unmarked.path())),
              errorLabel(MountError::lockFailed("x", PlatformError::posix(EROFS).description())));
}

TEST(LocalMountMark, ClearInUseMarkRemovesOnlyTheOwnedMarkOrThisComputersForms) {
    FakeManager fixture;
    bindMarkEngine(fixture.fake);
    fixture.fake.withOptionalMembers = false;  // the compare-and-clear of the record itself
    fixture.rebuild();
    // Taken after the rebuild, so the calls below go to the manager that was built with the
    // changed setting.
    VolumeManager& manager = *fixture.manager;

    MarkedContainer owned(std::string("M:Owned"));
    QCoro::waitFor(manager.clearInUseMark(owned.path(), false, std::string("M:Owned")));
    EXPECT_EQ(owned.mark(), std::nullopt);

    MarkedContainer taken(std::string("E:Laptop"));
    // Neither form may touch a foreign mark. A named owner must equal the mark in the file, and
    // without a name only this computer's own forms count, so "E:Laptop" survives both calls.
    QCoro::waitFor(manager.clearInUseMark(taken.path(), false, std::string("M:Owned")));
    QCoro::waitFor(manager.clearInUseMark(taken.path(), false, std::nullopt));
    EXPECT_EQ(taken.mark(), "E:Laptop");

    MarkedContainer mine(std::nullopt);
    mine.setMark(thisMacMark(mine.path()));
    QCoro::waitFor(manager.clearInUseMark(mine.path(), false, std::nullopt));
    EXPECT_EQ(mine.mark(), std::nullopt);

    // A read-only mount never wrote one: the mark is not even read.
    MarkedContainer readOnly(thisMacMark(mine.path()));
    // Forgets the earlier calls, so the list of member names below holds just what the read-only
    // clearing did.
    fixture.fake.clearCalls();
    QCoro::waitFor(manager.clearInUseMark(readOnly.path(), true, std::nullopt));
    EXPECT_EQ(readOnly.mark(), thisMacMark(mine.path()));
    EXPECT_EQ(fixture.fake.memberNames(), std::vector<std::string>{"probe"});

    // Reading the mark fails before it could be compared, so it does not matter that this
    // container was already cleared. The failure is only logged: clearInUseMark returns normally,
    // and waitFor would rethrow if it did not.
    fixture.fake.busiedName.pushError(PlatformError::posix(EIO));
    QCoro::waitFor(manager.clearInUseMark(owned.path(), false, std::string("M:Owned")));
    EXPECT_TRUE(manager.log().endsWith(QString::fromStdString("could not clear the in-use mark on " + owned.path() +
                                                              ": " + PlatformError::posix(EIO).description())));
}

// A container marked by another holder is put to the user.
TEST(LocalMountMark, AMarkedContainerAsksTheUserAndHonoursTheAnswer) {
    // The four blocks share this container and run in order, so each must leave it marked
    // "M:Other" for the next. Each builds its own manager and fake, which starts the call counts
    // at zero.
    MarkedContainer held(std::string("M:Other"));
    const std::string url = held.path();

    // Cancel: nothing written.
    {
        FakeManager fixture;
        bindMarkEngine(fixture.fake);
        // No answer is queued for resolveBusyTVC here; the fake's own default leads to the
        // cancelled outcome.
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(url))), "cancelled");
        const std::vector<testing::FakeCall> calls = fixture.fake.calls();
        const auto asked = std::find_if(calls.begin(), calls.end(),
                                        [](const testing::FakeCall& c) { return c.member == "resolveBusyTVC"; });
        // Stops the test before the end iterator would be dereferenced.
        ASSERT_NE(asked, calls.end());
        // The prompt gets the volume's name, "x" from x.tvc, and the holder as readable text:
        // "M:Other" becomes “Other” with the application's name behind it.
        EXPECT_EQ(asked->arguments, (std::vector<std::string>{"x", "“Other” (Tessarine Mount)"}));
        EXPECT_EQ(fixture.fake.count("setBusiedName"), 0u);
        EXPECT_EQ(held.mark(), "M:Other");
        EXPECT_TRUE(fixture.manager->mounting().empty());
    }
    // Read-only: the route opens it read-only and the mark stays.
    {
        FakeManager fixture;
        bindMarkEngine(fixture.fake);
        fixture.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readOnly);
        // A file route of fakes that mounts.
        fixture.fake.securityScopedAccess.setDefault([](StorageURL url, bool) {
            return std::make_shared<SecurityScopedURLAccess>(SecurityScopedURLAccess{url});
        });
        fixture.fake.mountPathResource.setDefaultValue(StorageURL::fileURL("/media/u/x"));
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(url))), "mounted");
        ASSERT_EQ(fixture.manager->volumes().size(), 1u);
        EXPECT_TRUE(fixture.manager->volumes()[0].readOnly);
        // The volume remembers no mark because it wrote none.
        EXPECT_EQ(fixture.manager->volumes()[0].inUseMark, std::nullopt);
        EXPECT_TRUE(
            fixture.manager->log().contains(QStringLiteral("TVC read-only opening leaves the in-use mark unchanged")));
        bool openedReadOnly = false;
        for (const testing::FakeCall& call : fixture.fake.calls()) {
            // The calls keep their arguments as text, and the read-only flag is the last one of
            // verifyPassword. Should there be several such calls, the last decides.
            if (call.member == "verifyPassword") openedReadOnly = call.arguments.back() == "true";
        }
        EXPECT_TRUE(openedReadOnly);
        EXPECT_EQ(fixture.fake.count("setBusiedName"), 0u);
        EXPECT_EQ(fixture.fake.count("claimBusyTVC"), 0u);
        EXPECT_EQ(held.mark(), "M:Other");
    }
    // Another holder marks it between the prompt and the claim: ESTALE, and
    // that holder's mark stays.
    {
        FakeManager fixture;
        bindMarkEngine(fixture.fake);
        fixture.fake.guardReserve.pushValue(testing::testLease());
        fixture.fake.authenticateBusyTVC.pushValue(std::vector<uint8_t>{1, 2, 3});
        fixture.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
        // After the source was vetted again, before the claim.
        fixture.fake.normalizeBusyMark.push([&held](std::string path, std::string proposed) {
            held.setMark(std::string("E:Laptop"));
            return thisMacMark(path).empty() ? proposed : thisMacMark(path);
        });
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(url))),
                  testing::posixLabel(ESTALE));
        EXPECT_EQ(held.mark(), "E:Laptop");
        // The lease was reserved before the claim failed, so it has to be given back exactly once.
        EXPECT_EQ(fixture.fake.count("guardRelease"), 1u);
        // Restores the state the next block relies on, where the expected mark of the claim is
        // "M:Other" again.
        held.setMark(std::string("M:Other"));
    }
    // Read-write: the write-over claims it with this computer's mark.
    {
        FakeManager fixture;
        bindMarkEngine(fixture.fake);
        fixture.fake.guardReserve.pushValue(testing::testLease());
        fixture.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
        fixture.fake.verifyPassword.pushError(PlatformError::posix(EIO));  // the route's check ends it
        // The outcome is dropped on purpose; the recorded claim and the final mark are what this
        // block looks at.
        QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(url)));
        std::vector<std::string> claimed;
        for (const testing::FakeCall& call : fixture.fake.calls()) {
            if (call.member == "claimBusyTVC") claimed = call.arguments;
        }
        // Guards the indexing below, and also fails when no claim was made, as the list is then
        // empty. The arguments follow the claim's parameters: index 2 is the mark expected in the
        // file, index 3 the mark to write.
        ASSERT_EQ(claimed.size(), 5u);
        EXPECT_EQ(claimed[2], "M:Other");
        EXPECT_EQ(claimed[3], thisMacMark(url));
        // The failed opening puts the other holder's mark back.
        EXPECT_EQ(held.mark(), "M:Other");
    }
}

// The file route marks an unmarked container; a failure after that leaves it
// unmarked again.
TEST(LocalMountMark, AFailedAttemptTakesItsFreshMarkBack) {
    MarkedContainer unmarked(std::nullopt);
    FakeManager fixture;
    bindMarkEngine(fixture.fake);
    // The identifier is read after the mark was written, so this error strikes with a fresh mark
    // in the file.
    fixture.fake.identifier.pushError(PlatformError::posix(EIO));
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(unmarked.path()))),
              errorLabel(MountError::unreadable("x", PlatformError::posix(EIO).description())));
    std::vector<std::string> writes;
    for (const testing::FakeCall& call : fixture.fake.calls()) {
        if (call.member == "setBusiedName" || call.member == "clearOwnedBusyMark") {
            // Both members take the path first and the mark second, so index 1 is the mark in
            // either case. Keeping the calls in one list lets a single comparison check their
            // order, number and text.
            writes.push_back(call.member + " " + call.arguments[1]);
        }
    }
    const std::string mine = thisMacMark(unmarked.path());
    EXPECT_EQ(writes, (std::vector<std::string>{"setBusiedName " + mine, "clearOwnedBusyMark " + mine}));
    EXPECT_EQ(unmarked.mark(), std::nullopt);
    EXPECT_TRUE(fixture.manager->mounting().empty());
}

}  // namespace
}  // namespace tessarine
