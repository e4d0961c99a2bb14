/*
 * Puts a keychain store kept as files in a directory through races between processes, damaged and
 * oversized items, removal of its directory, choice of location and refusal of directories with
 * the wrong mode, owner or type. The race tests fork children through runTogether; each child
 * opens its own store on the shared path and sends a text record of its outcomes back over a pipe.
 * The parent compares those records with each other and with what is left on disk. Memory is not
 * shared after the fork, so the store directory and the pipes are the only links between the
 * processes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/log/unified_log.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using testing::keychainBytes;
using testing::keychainText;

// Several tests join this name to the store path as it stands, so it has to be one that the
// store's name encoding leaves unchanged.
const std::string handOverService = "com.ombrix.tessarinemount.mount-token";

// itemAccount(7) is "item-7". The consume race also stores this text as the item's value, so a
// taker can tell whether it got the right item.
std::string itemAccount(int index) { return "item-" + std::to_string(index); }

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that can't be
// read gives 0, which fails every comparison with 0600 or 0700. The mask keeps the setuid, setgid
// and sticky bits, so an unexpected one of those fails the comparison too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs `work` in `count` child processes that start together; each writes one
// byte per item to its pipe. Answers each child's bytes.
std::vector<std::string> runTogether(int count, const std::function<std::string(int child)>& work) {
    // The start signal is end of file: nothing is ever written to this pipe, and a child's read
    // returns 0 once no process holds the write end any more.
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int child = 0; child < count; ++child) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Each child must drop its copy of the write end. One copy left open would keep all
            // the children, this one included, waiting in the read below.
            close(go[1]);
            close(out[0]);
            char start;
            if (read(go[0], &start, 1) < 0) _exit(2);
            // The work is finished and its result held in memory before the first write, so a full
            // pipe can't slow a child down in the middle of a race.
            std::string result = work(child);
            std::size_t done = 0;
            while (done < result.size()) {
                // A pipe may take only part of a long result, so the loop goes on from the last
                // byte accepted.
                ssize_t wrote = write(out[1], result.data() + done, result.size() - done);
                if (wrote <= 0) _exit(3);
                done += static_cast<std::size_t>(wrote);
            }
            // Leaves without running destructors or exit handlers, which belong to the parent's
            // copy of the test program.
            _exit(0);
        }
        // Closed before the next fork, so that no later child inherits this write end. The child
        // is then its only holder, and the parent's read ends when that child exits.
        close(out[1]);
        children.push_back(pid);
        outputs.push_back(out[0]);
    }
    close(go[0]);
    close(go[1]);  // every child starts when the pipe closes
    std::vector<std::string> results(static_cast<std::size_t>(count));
    // The children are read one after the other. A later child may block on its full pipe until
    // its turn, which is harmless as its work is done by then. Waiting for the exit before reading
    // could hang on a result larger than the pipe holds.
    for (int child = 0; child < count; ++child) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(outputs[static_cast<std::size_t>(child)], buffer, sizeof buffer)) > 0)
            results[static_cast<std::size_t>(child)].append(buffer, static_cast<std::size_t>(got));
        close(outputs[static_cast<std::size_t>(child)]);
        int status = 0;
        waitpid(children[static_cast<std::size_t>(child)], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
    }
    return results;
}

// Every openStore() call makes a separate store object on the same directory. The children call it
// after the fork, so they share files but no store object, as unrelated processes would.
class HandOverStoreTest : public ::testing::Test {
protected:
    std::string storePath() const { return temp_.path() + "/tessarine/keychain"; }
    std::unique_ptr<HandOverKeychainItems> openStore() const {
        // The second argument is the length of the temporary directory's part of the path, 8 for
        // "/tmp/abc". It has to be taken from the same directory that storePath() starts with.
        return std::make_unique<HandOverKeychainItems>(storePath(), temp_.path().size());
    }
    testing::KeychainTempDir temp_;
};

// Each child notes one letter per item: W for an add that succeeded, L for one refused as a
// duplicate, E for another keychain error. For every item the two letters must be one W and one L.
TEST_F(HandOverStoreTest, TwoProcessesAddingTheSameItemsHaveOneWinnerEach) {
    constexpr int items = 1000;
    auto results = runTogether(2, [&](int child) {
        auto store = openStore();
        // Opposite orders: the two meet on the same items while both run.
        std::string outcome(items, '?');
        for (int step = 0; step < items; ++step) {
            // Child 0 counts up from 0 and child 1 down from 999. At an equal pace child 0 is at
            // item 499 and child 1 at item 500 in step 499, and they swap in step 500, so the
            // contest is around the middle.
            int i = child == 0 ? step : items - 1 - step;
            try {
                store->add(handOverService, itemAccount(i), keychainBytes("from child " + std::to_string(child)));
                outcome[static_cast<std::size_t>(i)] = 'W';
            } catch (const KeychainError& error) {
                outcome[static_cast<std::size_t>(i)] = error.status() == KeychainError::duplicateItem ? 'L' : 'E';
            }
        }
        return outcome;
    });
    ASSERT_EQ(results[0].size(), std::size_t{items});
    ASSERT_EQ(results[1].size(), std::size_t{items});
    auto store = openStore();
    // Counts the items won by child 1, for the printed line only. The split depends on scheduling,
    // so no share is asserted.
    int contested = 0;
    for (int i = 0; i < items; ++i) {
        char a = results[0][static_cast<std::size_t>(i)], b = results[1][static_cast<std::size_t>(i)];
        // Two W would mean that one add overwrote the other, two L that an item was refused to
        // both.
        ASSERT_TRUE((a == 'W' && b == 'L') || (a == 'L' && b == 'W')) << "item " << i << ": " << a << b;
        if (b == 'W') ++contested;
        auto read = store->read(handOverService, itemAccount(i));
        ASSERT_TRUE(read.ok());
        // The stored value must be the winner's: a loser that was told of the duplicate but still
        // changed the content is caught here.
        EXPECT_EQ(keychainText(read.value()), a == 'W' ? "from child 0" : "from child 1");
    }
    EXPECT_EQ(store->count(handOverService), items);
    // Nothing is left behind but the items.
    std::size_t entries = 0;
    // Counts raw directory entries instead of asking the store, so a temporary file left by an add
    // shows up as one too many.
    for (const auto& entry : std::filesystem::directory_iterator(storePath() + "/" + handOverService)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, std::size_t{items});
    std::printf("adds won by the second process: %d of %d\n", contested, items);
}

TEST_F(HandOverStoreTest, TwoProcessesConsumingTheSameItemsGetEachOnce) {
    constexpr int items = 1000;
    {
        // The scope closes this store before the fork, so the children don't inherit it.
        auto store = openStore();
        for (int i = 0; i < items; ++i) store->add(handOverService, itemAccount(i), keychainBytes(itemAccount(i)));
    }
    auto results = runTogether(2, [&](int child) {
        auto store = openStore();
        std::string outcome(items, '?');
        for (int step = 0; step < items; ++step) {
            int i = child == 0 ? step : items - 1 - step;
            auto taken = store->consume(handOverService, itemAccount(i), [](const KeychainData&) { return true; });
            // T is an item taken with its own value, X one taken with another item's value, N one
            // already gone, E any other status. Only the pairs TN and NT pass below.
            char& result = outcome[static_cast<std::size_t>(i)];
            if (taken.ok())
                result = keychainText(taken.value()) == itemAccount(i) ? 'T' : 'X';
            else
                result = taken.status() == KeychainError::itemNotFound ? 'N' : 'E';
        }
        return outcome;
    });
    ASSERT_EQ(results[0].size(), std::size_t{items});
    ASSERT_EQ(results[1].size(), std::size_t{items});
    int second = 0;
    for (int i = 0; i < items; ++i) {
        char a = results[0][static_cast<std::size_t>(i)], b = results[1][static_cast<std::size_t>(i)];
        ASSERT_TRUE((a == 'T' && b == 'N') || (a == 'N' && b == 'T')) << "item " << i << ": " << a << b;
        if (b == 'T') ++second;
    }
    std::printf("items taken by the second process: %d of %d\n", second, items);
    auto store = openStore();
    EXPECT_EQ(store->count(handOverService), 0);
    // is_empty throws for a missing path, so the service directory itself is expected to outlast
    // its last item.
    EXPECT_TRUE(std::filesystem::is_empty(storePath() + "/" + handOverService));
}

TEST_F(HandOverStoreTest, ConsumeOfAnItemReplacedBetweenReadAndTakeKeepsTheNewer) {
    auto store = openStore();
    store->write(handOverService, "replaced", keychainBytes("older"));
    // The callback sees the data that consume has read and decides whether to take it. Replacing
    // the item from inside it places the write exactly between the two steps, with no reliance on
    // timing.
    auto answer = store->consume(handOverService, "replaced", [&](const KeychainData& data) {
        EXPECT_EQ(keychainText(data), "older");
        // Another process replaces the item after it was read.
        pid_t pid = fork();
        if (pid == 0) {
            auto other = openStore();
            try {
                other->write(handOverService, "replaced", keychainBytes("newer"));
            } catch (...) {
                // An exception must not unwind from here into the child's copy of the test; it
                // becomes an exit status that the parent checks.
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        // The wait makes sure that the newer item is in place before consume goes on to take
        // anything.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return true;
    });
    // The callback accepted "older", but that item is gone, so the answer is not found. Returning
    // "newer" would hand out data the callback never saw.
    EXPECT_EQ(answer.status(), KeychainError::itemNotFound);
    auto read = store->read(handOverService, "replaced");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(keychainText(read.value()), "newer");
    // The newer item is still the one a consume takes.
    auto taken = store->consume(handOverService, "replaced", [](const KeychainData&) { return true; });
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(keychainText(taken.value()), "newer");
    EXPECT_TRUE(std::filesystem::is_empty(storePath() + "/" + handOverService));
}

// Three processes each add, read and consume one key over and over. Every
// item added is consumed once or is the one left at the end: an add that took
// the name from an item, or a consume that dropped another's item, loses one.
TEST_F(HandOverStoreTest, RacingAddConsumeAndReadOnOneKeyLoseNoItem) {
    // Each child runs this many rounds, so at most 4500 values are added by the three.
    constexpr int rounds = 1500;
    const std::string key = "the-key";
    auto results = runTogether(3, [&](int child) {
        auto store = openStore();
        std::string events;
        // Whoever accepts an item gives the others a moment to move first.
        auto accept = [](const KeychainData&) {
            sched_yield();
            return true;
        };
        for (int round = 0; round < rounds; ++round) {
            // Child and round make each value unique: round 17 of child 2 adds "2-17". This lets
            // the parent follow every single item through the three records.
            const std::string value = std::to_string(child) + "-" + std::to_string(round);
            try {
                store->add(handOverService, key, keychainBytes(value));
                events += "A" + value + "\n";
            } catch (const KeychainError& error) {
                // A duplicate is an ordinary outcome here, as another child's item may hold the
                // key. Only other errors are recorded, and any E line fails the test.
                if (error.status() != KeychainError::duplicateItem) events += "E add\n";
            }
            auto read = store->read(handOverService, key);
            if (read.ok())
                events += "R" + keychainText(read.value()) + "\n";
            else if (read.status() != KeychainError::itemNotFound)
                events += "E read\n";
            auto taken = store->consume(handOverService, key, accept);
            if (taken.ok())
                events += "C" + keychainText(taken.value()) + "\n";
            else if (taken.status() != KeychainError::itemNotFound)
                events += "E consume\n";
        }
        return events;
    });
    // The parent sorts the records by their first letter: A for added, R for read, C for consumed.
    // The rest of the line is the value.
    std::set<std::string> added, consumed, read;
    for (const std::string& events : results) {
        std::istringstream lines(events);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_FALSE(line.empty());
            const std::string value = line.substr(1);
            if (line[0] == 'A') added.insert(value);
            if (line[0] == 'R') read.insert(value);
            if (line[0] == 'C') {
                // insert reports false for a value already in the set, which means that two
                // consumes were given the same item.
                EXPECT_TRUE(consumed.insert(value).second) << "consumed twice: " << value;
            }
            EXPECT_NE(line[0], 'E') << line;
        }
    }
    ASSERT_FALSE(added.empty());
    auto store = openStore();
    // Starts with everything added and strikes out what was consumed and what is still stored.
    // With 0-0, 1-4 and 2-9 added, 0-0 and 2-9 consumed and 1-4 still stored, nothing is left; a
    // value that remains was lost.
    std::set<std::string> left = added;
    for (const std::string& value : consumed) EXPECT_EQ(left.erase(value), 1u) << "never added: " << value;
    // The records are compared after all children have ended, so a read that came before the adder
    // had noted its own success still finds its value here.
    for (const std::string& value : read) EXPECT_TRUE(added.contains(value)) << "never added: " << value;
    auto remaining = store->read(handOverService, key);
    if (remaining.ok()) {
        EXPECT_EQ(left.erase(keychainText(remaining.value())), 1u);
    }
    // The message is built only when the check fails, so begin() is not dereferenced on an empty
    // set.
    EXPECT_TRUE(left.empty()) << left.size() << " items lost, one of them " << *left.begin();
    // Nothing but the item is left in the service directory.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(storePath() + "/" + handOverService)) {
        EXPECT_EQ(entry.path().filename().string(), key);
        ++entries;
    }
    // Whether an item is left over depends on how the last rounds interleave; both outcomes are
    // accepted, provided the directory agrees with the read.
    EXPECT_EQ(entries, remaining.ok() ? 1u : 0u);
    std::printf("items added %zu, consumed %zu\n", added.size(), consumed.size());
}

// A hashed item keeps its account's length in front; a damaged length is
// refused before anything of that size is allocated. The listing runs in a
// child allowed little more memory than it holds, so a 4 GiB allocation ends it.
TEST_F(HandOverStoreTest, ADamagedAccountLengthIsRefusedWithoutAllocatingIt) {
    // Long enough to get the hashed form of file name; the encoding test below already expects
    // that form at 201 characters.
    const std::string longAccount(240, 'a');
    {
        auto store = openStore();
        store->write(handOverService, longAccount, keychainBytes("value"));
        store->write(handOverService, "plain", keychainBytes("value"));
    }
    const std::string path = storePath() + "/" + handOverService + "/" + HandOverKeychainItems::encodeName(longAccount);
    {
        auto store = openStore();
        auto accounts = store->accounts(handOverService);
        // The listing's order is not part of the check, so it is sorted; the long account of a's
        // comes before "plain".
        std::sort(accounts.begin(), accounts.end());
        EXPECT_EQ(accounts, (std::vector<std::string>{longAccount, "plain"}));
    }
    struct Damage {
        const char* name;
        uint8_t length[4];
    };
    // The first length is one byte short of 4 GiB. The second, taken low byte first, is 0x1f1 =
    // 497, more than the 240 characters of the account and the 5 of the value together.
    const Damage damages[] = {
        {"length of 4 GiB", {0xff, 0xff, 0xff, 0xff}},
        {"length past the file's end", {0xf1, 0x01, 0, 0}},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Opened without truncation: only the first four bytes change and the account and value
        // behind them stay. The second case overwrites the same bytes, so nothing has to be
        // restored in between.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, damage.length, sizeof damage.length, 0), 4);
        close(fd);
        auto results = runTogether(1, [&](int) -> std::string {
            std::ifstream status("/proc/self/status");
            unsigned long dataKiB = 0;
            // The line reads like "VmData:   20480 kB". Dropping the first 7 characters leaves the
            // number, and stoul skips the blanks before it and stops at the unit.
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmData:", 0) == 0) dataKiB = std::stoul(line.substr(7));
            // Zero stands for a line that was not found. The text returned here and for a refused
            // limit doesn't match the expected listing, so a missing precondition fails the test
            // instead of passing unnoticed.
            if (dataKiB == 0) return "no VmData";
            // KiB become bytes and 256 MiB are added: 20480 KiB gives a limit of 276 MiB. That is
            // ample for an ordinary listing and far below 4 GiB. The limit is set in the child, so
            // the parent keeps its own.
            const rlim_t limit = (rlim_t{dataKiB} << 10) + (rlim_t{256} << 20);
            const struct rlimit bound = {limit, limit};
            if (setrlimit(RLIMIT_DATA, &bound) != 0) return "no limit";
            // The messages are captured in the child, where they are logged, and go back to the
            // parent as text after the accounts.
            UnifiedLogCapture log;
            std::string out;
            for (const std::string& account : openStore()->accounts(handOverService)) out += account + "\n";
            for (const std::string& message : log.messages("keychain")) out += "log: " + message + "\n";
            return out;
        });
        // The intact item must still be listed, the damaged one left out and named in the first
        // log message. Only the start of the text is compared, so the rest of the message may be
        // worded freely as long as it contains "damaged".
        const std::string expected = "plain\nlog: hand-over item " + HandOverKeychainItems::encodeName(longAccount);
        EXPECT_EQ(results[0].substr(0, expected.size()), expected) << results[0];
        EXPECT_NE(results[0].find("damaged"), std::string::npos) << results[0];
        // The item stays for whoever looks at it; reading it finds no such account.
        EXPECT_EQ(openStore()->read(handOverService, longAccount).status(), KeychainError::itemNotFound);
    }
}

// Accounts that look like paths must become plain entries of the service directory, with mode 0600
// for the files and 0700 for each level the store creates.
TEST_F(HandOverStoreTest, ItemsArePrivateFilesWithEncodedNames) {
    auto store = openStore();
    store->write(handOverService, "../../escape", keychainBytes("x"));
    store->add(handOverService, "/etc/passwd", keychainBytes("y"));
    EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/escape"));
    for (const auto& entry : std::filesystem::directory_iterator(storePath() + "/" + handOverService)) {
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find('/'), std::string::npos);
    }
    EXPECT_EQ(modeOf(temp_.path() + "/tessarine"), 0700u);
    EXPECT_EQ(modeOf(storePath()), 0700u);
    EXPECT_EQ(modeOf(storePath() + "/" + handOverService), 0700u);
    std::string raw;
    // The sample holds a slash, dots and a bare percent sign. The percent sign has to survive as
    // well, although it is also what introduces an encoded character.
    EXPECT_TRUE(HandOverKeychainItems::decodeName(HandOverKeychainItems::encodeName("a/b..%c"), raw));
    EXPECT_EQ(raw, "a/b..%c");
    // Encoding the first dot is enough: "%2E." is an ordinary file name, while ".." would mean the
    // parent directory.
    EXPECT_EQ(HandOverKeychainItems::encodeName(".."), "%2E.");
    EXPECT_EQ(HandOverKeychainItems::encodeName(std::string(201, 'a')).substr(0, 1), "#");
    // An escape that is cut short and one that isn't hexadecimal must both be refused, not decoded
    // to something close.
    EXPECT_FALSE(HandOverKeychainItems::decodeName("%4", raw));
    EXPECT_FALSE(HandOverKeychainItems::decodeName("%zz", raw));
}

TEST_F(HandOverStoreTest, AStoreRemovedUnderItIsMadeAnew) {
    auto store = openStore();
    store->write(handOverService, "a", keychainBytes("1"));
    std::filesystem::remove_all(temp_.path() + "/tessarine");
    // The same store object is used after its directory has gone, and the answer must be a missing
    // item and not a failure.
    EXPECT_EQ(store->read(handOverService, "a").status(), KeychainError::itemNotFound);
    store->write(handOverService, "a", keychainBytes("2"));
    // Read through a fresh store, which proves that the write reached the path and not a deleted
    // directory that the first object might still hold open.
    EXPECT_EQ(keychainText(openStore()->read(handOverService, "a").value()), "2");
    EXPECT_EQ(modeOf(storePath()), 0700u);
    // Removed and made again by another user of the store: this one finds its items.
    auto other = openStore();
    std::filesystem::remove_all(temp_.path() + "/tessarine");
    other->write(handOverService, "b", keychainBytes("3"));
    EXPECT_EQ(keychainText(store->read(handOverService, "b").value()), "3");
    EXPECT_TRUE(store->exists(handOverService, "b").value());
    // Only "b" is listed: "a" went with the removed tree and must not return from anything the
    // older object remembers.
    EXPECT_EQ(store->accounts(handOverService), std::vector<std::string>{"b"});
}

TEST_F(HandOverStoreTest, OversizedItemsAreRefused) {
    auto store = openStore();
    // 64 MiB plus one byte, 67108865 in all.
    KeychainData huge((std::size_t{64} << 20) + 1, 0x41);
    EXPECT_THROW(store->write(handOverService, "huge", huge), KeychainError);
    EXPECT_THROW(store->add(handOverService, "huge", huge), KeychainError);
    // Neither refused call may leave a partial item under the name.
    EXPECT_EQ(store->exists(handOverService, "huge").value(), false);
    // A file put there by other means is not read into memory.
    store->write(handOverService, "grown", keychainBytes("small"));
    const std::string path = storePath() + "/" + handOverService + "/grown";
    // Grows the file to 80 MiB without writing data, since truncate extends a file with zeros.
    // This goes around the size check that write and add make.
    ASSERT_EQ(truncate(path.c_str(), off_t{80} << 20), 0);
    EXPECT_EQ(store->read(handOverService, "grown").status(), KeychainError::decodeFailed);
    EXPECT_EQ(store->consume(handOverService, "grown", [](const KeychainData&) { return true; }).status(),
              KeychainError::decodeFailed);
    // A consume that fails must leave the item in place, even though the callback would have
    // accepted it.
    EXPECT_TRUE(store->exists(handOverService, "grown").value());
}

// Without XDG_RUNTIME_DIR (and without /run/user/<uid>) the store lies in a
// folder of a random name under /dev/shm, which no other user can make first.
TEST(HandOverStoreLocation, WithoutRuntimeDirectoryTheStoreIsInDevShm) {
    if (std::filesystem::exists("/run/user/" + std::to_string(geteuid()))) GTEST_SKIP() << "this user has /run/user";
    testing::KeychainTempDir state;
    testing::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", nullptr);
    environment.set("TESSARINE_KEYCHAIN_DIR", nullptr);
    environment.set("XDG_STATE_HOME", state.path().c_str());
    // The process id keeps runs of this test that overlap from using the same service name.
    const std::string service = "com.ombrix.tessarinemount.location-test-" + std::to_string(getpid());
    std::string base;
    {
        HandOverKeychainItems store;
        ASSERT_TRUE(store.directory().ends_with("/keychain")) << store.directory();
        // Cuts off "/keychain" to get the folder with the random part. It is kept outside the
        // scope because the cleanup needs it after the store is gone.
        base = store.directory().substr(0, store.directory().size() - std::string("/keychain").size());
        EXPECT_TRUE(base.starts_with("/dev/shm/tessarine-" + std::to_string(geteuid()) + "-")) << base;
        store.write(service, "item", keychainBytes("value"));
        EXPECT_EQ(modeOf(base), 0700u);
        EXPECT_EQ(modeOf(base + "/keychain"), 0700u);
        EXPECT_TRUE(std::filesystem::is_regular_file(base + "/keychain/" + HandOverKeychainItems::encodeName(service) +
                                                     "/item"));
        EXPECT_EQ(HandOverKeychainItems().directory(), store.directory()) << "every store finds the same folder";
        // No account is named, so this clears the whole service; the directories below can be
        // removed only when they are empty.
        store.remove(service, std::nullopt);
    }
    // The folder is this test's own: its state folder was new.
    rmdir((base + "/keychain/" + HandOverKeychainItems::encodeName(service)).c_str());
    // rmdir takes only empty directories, so the levels go from the inside out, and nothing
    // unexpected in them can be deleted along with them.
    rmdir((base + "/keychain").c_str());
    rmdir(base.c_str());
}

TEST(HandOverStoreLocation, RuntimeDirectoryAndOverride) {
    testing::KeychainTempDir temp;
    testing::ScopedEnvironment environment;
    environment.set("TESSARINE_KEYCHAIN_DIR", nullptr);
    environment.set("XDG_RUNTIME_DIR", temp.path().c_str());
    EXPECT_EQ(HandOverKeychainItems().directory(), temp.path() + "/tessarine/keychain");
    // A relative runtime directory must be ignored, and the store falls back as if none were set.
    environment.set("XDG_RUNTIME_DIR", "relative/dir");
    environment.set("XDG_STATE_HOME", (temp.path() + "/state").c_str());
    const std::string fallback = HandOverKeychainItems().directory();
    // Either location is right: which one applies depends on whether the machine has a /run/user
    // folder for this user.
    EXPECT_TRUE(fallback.starts_with("/dev/shm/tessarine-" + std::to_string(geteuid()) + "-") ||
                fallback == "/run/user/" + std::to_string(geteuid()) + "/tessarine/keychain")
        << fallback;
    // Cuts off the last path part and removes the folder this test would otherwise leave in
    // /dev/shm. The condition keeps it away from the user's real runtime directory.
    if (fallback.starts_with("/dev/shm/")) rmdir(fallback.substr(0, fallback.rfind('/')).c_str());
    // The override is expected to win although the other variables are still set, to be used
    // without further levels below it, and to lose its trailing slash.
    environment.set("TESSARINE_KEYCHAIN_DIR", (temp.path() + "/own/").c_str());
    HandOverKeychainItems store;
    EXPECT_EQ(store.directory(), temp.path() + "/own");
    store.add(handOverService, "x", keychainBytes("y"));
    EXPECT_EQ(modeOf(temp.path() + "/own"), 0700u);
}

// Each way the store directory can be someone else's: every call fails and
// nothing is created anywhere below the temporary directory.
TEST(HandOverStoreRefusal, UnsafeDirectoriesRefuseEveryCall) {
    // prepare builds one unacceptable layout below an empty temporary directory. needsRoot marks
    // the case that has to give a directory to another user.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string& root)> prepare;
    };
    const std::vector<Case> cases = {
        {"runtime level of mode 0755", false,
         [](const std::string& root) {
             mkdir((root + "/tessarine").c_str(), 0700);
             // mkdir's mode is reduced by the umask: under 077 a request for 0755 would give 0700
             // and the case would test nothing. chmod sets the exact bits.
             chmod((root + "/tessarine").c_str(), 0755);
         }},
        {"store level of mode 0750", false,
         [](const std::string& root) {
             mkdir((root + "/tessarine").c_str(), 0700);
             mkdir((root + "/tessarine/keychain").c_str(), 0700);
             chmod((root + "/tessarine/keychain").c_str(), 0750);
         }},
        {"store level of another owner", true,
         [](const std::string& root) {
             mkdir((root + "/tessarine").c_str(), 0700);
             mkdir((root + "/tessarine/keychain").c_str(), 0700);
             EXPECT_EQ(chown((root + "/tessarine/keychain").c_str(), 4242, 4242), 0);
         }},
        {"runtime level is a symbolic link", false,
         [](const std::string& root) {
             // The link's target is a directory of the right owner and mode, so the link itself is
             // the only reason to refuse.
             mkdir((root + "/elsewhere").c_str(), 0700);
             EXPECT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/tessarine").c_str()), 0);
         }},
        {"store level is a symbolic link", false,
         [](const std::string& root) {
             mkdir((root + "/tessarine").c_str(), 0700);
             mkdir((root + "/elsewhere").c_str(), 0700);
             EXPECT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/tessarine/keychain").c_str()), 0);
         }},
        {"store level is a file", false,
         [](const std::string& root) {
             mkdir((root + "/tessarine").c_str(), 0700);
             std::FILE* file = std::fopen((root + "/tessarine/keychain").c_str(), "w");
             if (file) std::fclose(file);
             chmod((root + "/tessarine/keychain").c_str(), 0600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("not run without root: %s\n", c.name);
            // Passes over this one case; GTEST_SKIP would leave the whole test and drop the cases
            // after it.
            continue;
        }
        testing::KeychainTempDir temp;
        c.prepare(temp.path());
        // Taken before the store object exists, so anything its constructor creates counts as a
        // change too.
        const auto before = testing::keychainTreeSnapshot(temp.path());
        UnifiedLogCapture log;
        HandOverKeychainItems store(temp.path() + "/tessarine/keychain", temp.path().size());
        // Turns a call that reports failure by throwing into a status that can be compared; 0
        // means that it returned normally.
        auto status = [](const std::function<void()>& call) {
            try {
                call();
            } catch (const KeychainError& error) {
                return error.status();
            }
            return 0;
        };
        EXPECT_EQ(status([&] { store.write(handOverService, "a", keychainBytes("secret")); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(status([&] { store.add(handOverService, "a", keychainBytes("secret")); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(store.read(handOverService, "a").status(), KeychainError::interactionNotAllowed);
        EXPECT_EQ(store.exists(handOverService, "a").status(), KeychainError::interactionNotAllowed);
        EXPECT_EQ(store.consume(handOverService, "a", [](const KeychainData&) { return true; }).status(),
                  KeychainError::interactionNotAllowed);
        // remove, count and accounts are expected to stay quiet: they do nothing or answer as if
        // the store were empty, and an exception from them would fail the test.
        store.remove(handOverService, "a");
        store.remove(handOverService, std::nullopt);
        EXPECT_EQ(store.count(handOverService), 0);
        EXPECT_TRUE(store.accounts(handOverService).empty());
        EXPECT_EQ(testing::keychainTreeSnapshot(temp.path()), before);
        // The nine calls above all meet the same refusal, yet one message in total is expected, so
        // a store that is polled doesn't flood the log.
        EXPECT_EQ(log.messages("keychain").size(), 1u);
    }
}

}  // namespace
}  // namespace tessarine
