#include "app/volumes/open_file_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/process/run_process.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine {
namespace {

namespace fs = std::filesystem;

// A process table laid out as /proc is, with links whose texts the test
// chooses: what the kernel would show for sockets, removed files and the like.
class FakeProcessTable {
public:
    const std::string& path() const { return folder_.path(); }

    void descriptor(int32_t pid, int fd, const std::string& target) {
        fs::create_directories(processPath(pid) + "/fd");
        fs::create_symlink(target, processPath(pid) + "/fd/" + std::to_string(fd));
    }
    void command(int32_t pid, const std::string& bytes) {
        fs::create_directories(processPath(pid));
        std::ofstream(processPath(pid) + "/comm") << bytes;
    }
    void link(int32_t pid, const std::string& name, const std::string& target) {
        fs::create_directories(processPath(pid));
        fs::create_symlink(target, processPath(pid) + "/" + name);
    }
    std::string processPath(int32_t pid) const { return path() + "/" + std::to_string(pid); }

private:
    testing::TemporaryFolder folder_;
};

TEST(OpenFileProcesses, ReadsDescriptorLinksAsTheKernelWritesThem) {
    FakeProcessTable table;
    ASSERT_FALSE(table.path().empty());
    const std::string vault = "/media/u/Vault";
    // A file whose name really ends in the removal mark: the link leads to it.
    const std::string kept = table.path() + "/kept (deleted)";
    std::ofstream(kept) << "x";

    table.command(200, "Editor\n");
    table.link(200, "exe", "/usr/bin/editor");
    const std::pair<int, std::string> editorDescriptors[] = {
        {3, vault + "/b.txt"},
        {4, vault + "/A.txt"},
        {5, vault + "/b.txt"},                // the same file again
        {6, "socket:[4711]"},                 // no path
        {7, "pipe:[12]"},                     //
        {8, "anon_inode:[eventfd]"},          //
        {9, "/media/u/VaultX/c.txt"},         // a sibling whose name begins alike
        {10, vault + "/gone.txt (deleted)"},  // removed while open
        {11, vault},                          // the mount point's folder itself
        {12, "/media/u"},                     // above it
    };
    for (const auto& [fd, target] : editorDescriptors) table.descriptor(200, fd, target);
    table.link(200, "cwd", vault + "/work");  // no descriptor
    table.command(120, "editor\n");
    table.descriptor(120, 0, vault + "/z");
    table.command(150, "EDITOR\n");
    table.descriptor(150, 1, vault + "/y");
    // No name: the executable's last component, without the removal mark.
    table.link(300, "exe", "/opt/tool/bin/Tool (deleted)");
    table.descriptor(300, 3, vault + "/x");
    table.descriptor(301, 3, vault + "/w");  // neither name nor executable
    table.command(500, "caf\xe9\n");         // ill-formed UTF-8
    table.descriptor(500, 3, vault + "/v");
    table.command(600, "keeper\n");
    table.descriptor(600, 3, kept);
    table.command(::getpid(), "self\n");  // this process: never listed
    table.descriptor(::getpid(), 3, vault + "/mine");
    table.link(400, "cwd", vault);  // tied only by its working directory
    table.link(400, "root", vault);
    table.descriptor(0, 3, vault + "/zero");
    table.descriptor(-7, 3, vault + "/negative");  // "-7" is no process identifier
    fs::create_directories(table.path() + "/sys");
    fs::create_symlink("200", table.path() + "/self");

    const std::vector<MountedStorageProcess> expected = {
        {500, "caf\uFFFD", std::nullopt, {vault + "/v"}},
        {120, "editor", std::nullopt, {vault + "/z"}},
        {150, "EDITOR", std::nullopt, {vault + "/y"}},
        {200, "Editor", "/usr/bin/editor", {vault, vault + "/A.txt", vault + "/b.txt", vault + "/gone.txt"}},
        {301, "Process 301", std::nullopt, {vault + "/w"}},
        {300, "Tool", "/opt/tool/bin/Tool", {vault + "/x"}},
    };
    for (const std::string& mountPoint :
         {vault, vault + "/", std::string("/media/u/./Vault//"), std::string("/media/u/VaultX/../Vault")})
        EXPECT_EQ(processesWithOpenFiles(mountPoint, table.path()), expected) << mountPoint;

    // Under "/" every path counts; the real "(deleted)" name stays whole.
    EXPECT_EQ(openFilePaths(600, "/", table.path()), std::set<std::string>{kept});
    EXPECT_EQ(openFilePaths(200, "/", table.path()),
              (std::set<std::string>{"/media/u", vault, vault + "/A.txt", vault + "/b.txt", vault + "/gone.txt",
                                     "/media/u/VaultX/c.txt"}));
    EXPECT_EQ(openFilePaths(200, "/media/u/VaultX", table.path()), std::set<std::string>{"/media/u/VaultX/c.txt"});
    for (const int32_t pid : {400, 999, 0, -7}) EXPECT_TRUE(openFilePaths(pid, vault, table.path()).empty()) << pid;
    EXPECT_TRUE(openFilePaths(200, "", table.path()).empty());
    EXPECT_TRUE(processesWithOpenFiles(vault, table.path() + "/missing").empty());
}

// ---- the real process table --------------------------------------------------

// A tmpfs of the test's own at <folder>/Vault, with room beside it.
struct OpenFilesVolume {
    testing::TemporaryFolder folder;
    std::optional<testing::ScopedTmpfs> tmpfs;

    OpenFilesVolume() {
        if (!folder.path().empty()) tmpfs.emplace(folder.file("Vault"), "size=1m");
    }
    bool mounted() const { return tmpfs && tmpfs->mounted(); }
    const std::string& mountPoint() const { return tmpfs->point(); }
    // A path beside the mount point, outside it.
    std::string outside(const std::string& name) const { return folder.file(name); }
};

// Sleeping children that hold what their spawn opened for them; killed and
// reaped by pid whatever the test left.
class HolderProcesses {
public:
    struct Holder {
        std::string name;                // the name it runs under (a link to sleep)
        std::vector<std::string> files;  // opened as descriptors 3, 4, …
        std::string workingDirectory;
    };

    explicit HolderProcesses(std::string linkFolder) : links_(std::move(linkFolder)) {}
    ~HolderProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    HolderProcesses(const HolderProcesses&) = delete;
    HolderProcesses& operator=(const HolderProcesses&) = delete;

    // The child's pid; -1 when it could not be started.
    pid_t start(const Holder& holder) {
        const std::string program = links_ + "/" + holder.name;
        std::error_code exists;
        if (!fs::exists(program, exists)) fs::create_symlink(sleepProgram(), program);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        int fd = 3;
        for (const std::string& file : holder.files)
            posix_spawn_file_actions_addopen(&actions, fd++, file.c_str(), O_RDONLY, 0);
        if (!holder.workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, holder.workingDirectory.c_str());
        const std::string seconds = "600";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }

    static std::string sleepProgram() {
        std::error_code error;
        const fs::path found = fs::canonical("/usr/bin/sleep", error);
        return error ? fs::canonical("/bin/sleep").string() : found.string();
    }

private:
    std::string links_;
    std::vector<pid_t> pids_;
};

// What `lsof -F pfn` reports on the mount: the paths of each process's
// numbered descriptors (a working directory, root, text or memory map has a
// name instead of a number).
std::map<int32_t, std::set<std::string>> lsofDescriptorPaths(const std::string& mountPoint) {
    const ProcessResult listed = runProcess("/usr/bin/lsof", {"-w", "-F", "pfn", mountPoint}, std::chrono::seconds(60));
    std::map<int32_t, std::set<std::string>> paths;
    int32_t pid = 0;
    bool numbered = false;
    std::string_view rest = listed.output;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty()) continue;
        const std::string value(line.substr(1));
        if (line[0] == 'p') pid = std::stoi(value);
        if (line[0] == 'f')
            numbered =
                !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (line[0] == 'n' && numbered) paths[pid].insert(value);
    }
    return paths;
}

TEST(OpenFileProcesses, FindsTheHoldersOfAMountedVolumeAsLsofDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs of its own";
    if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "needs lsof (scripts/install-deps installs it)";
    OpenFilesVolume volume;
    ASSERT_TRUE(volume.mounted());
    const std::string vault = volume.mountPoint();
    const std::string sibling = volume.outside("Vault-sibling");  // begins with the mount point's name
    const std::string links = volume.outside("bin");
    for (const std::string& folder : {vault + "/sub", sibling, links}) ASSERT_TRUE(fs::create_directory(folder));
    for (const std::string& file : {vault + "/a.txt", vault + "/B.txt", vault + "/sub/c.txt", sibling + "/d.txt"})
        std::ofstream(file) << "x";
    // This process holds a file inside too, and none of its children inherits it.
    const UniqueFd mine(::open((vault + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(mine.valid());

    HolderProcesses holders(links);
    const pid_t fileHolder = holders.start({"file-holder", {vault + "/a.txt", vault + "/B.txt"}, {}});
    const pid_t folderHolder = holders.start({"folder-holder", {vault}, {}});
    const pid_t subHolder = holders.start({"sub-holder", {vault + "/sub/c.txt", vault + "/sub/c.txt"}, {}});
    const pid_t cwdHolder = holders.start({"cwd-holder", {}, vault + "/sub"});
    const pid_t siblingHolder = holders.start({"sibling-holder", {sibling, sibling + "/d.txt"}, {}});
    const pid_t twinA = holders.start({"twin", {vault + "/B.txt"}, {}});
    const pid_t twinB = holders.start({"twin", {vault + "/sub"}, {}});
    for (const pid_t pid : {fileHolder, folderHolder, subHolder, cwdHolder, siblingHolder, twinA, twinB})
        ASSERT_GT(pid, 0);

    const std::string sleep = HolderProcesses::sleepProgram();
    std::vector<MountedStorageProcess> expected = {
        {fileHolder, "file-holder", sleep, {vault + "/a.txt", vault + "/B.txt"}},
        {folderHolder, "folder-holder", sleep, {vault}},
        {subHolder, "sub-holder", sleep, {vault + "/sub/c.txt"}},
        {std::min(twinA, twinB), "twin", sleep, {twinA < twinB ? vault + "/B.txt" : vault + "/sub"}},
        {std::max(twinA, twinB), "twin", sleep, {twinA < twinB ? vault + "/sub" : vault + "/B.txt"}},
    };
    const std::vector<MountedStorageProcess> found = processesWithOpenFiles(vault);
    EXPECT_EQ(found, expected);

    // lsof's numbered descriptors, this process's aside, name the same paths.
    std::map<int32_t, std::set<std::string>> oracle = lsofDescriptorPaths(vault);
    EXPECT_TRUE(oracle.contains(::getpid())) << "lsof sees this process's own descriptor";
    oracle.erase(::getpid());
    std::map<int32_t, std::set<std::string>> listed;
    for (const MountedStorageProcess& process : found)
        listed[process.pid] = {process.openPaths.begin(), process.openPaths.end()};
    EXPECT_EQ(listed, oracle);
    EXPECT_EQ(openFilePaths(subHolder, vault), std::set<std::string>{vault + "/sub/c.txt"});
    EXPECT_TRUE(openFilePaths(cwdHolder, vault).empty());
}

// A child that names itself with prctl and then only waits, holding the
// descriptors it inherited; killed and reaped by pid.
class NamedHolder {
public:
    explicit NamedHolder(const char* name) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, name);
            for (;;) ::pause();
        }
    }
    ~NamedHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NamedHolder(const NamedHolder&) = delete;
    NamedHolder& operator=(const NamedHolder&) = delete;
    pid_t pid() const { return pid_; }
    // Whether the child runs under its new name yet.
    bool named(const std::string& name) const {
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string line;
        std::getline(comm, line);
        return line == name;
    }

private:
    pid_t pid_ = -1;
};

TEST(OpenFileProcesses, NamesThatDifferOnlyInCaseSortByPid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs of its own";
    OpenFilesVolume volume;
    ASSERT_TRUE(volume.mounted());
    const std::string file = volume.mountPoint() + "/held";
    std::ofstream(file) << "x";
    // Inherited by the children only: this process closes it before the search.
    UniqueFd held(::open(file.c_str(), O_RDONLY));
    ASSERT_TRUE(held.valid());
    NamedHolder lower("zz");
    NamedHolder upper("ZZ");
    ASSERT_GT(lower.pid(), 0);
    ASSERT_GT(upper.pid(), 0);
    held.reset();
    for (int wait = 0; wait < 500 && !(lower.named("zz") && upper.named("ZZ")); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<MountedStorageProcess> found = processesWithOpenFiles(volume.mountPoint());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, std::min(lower.pid(), upper.pid()));
    EXPECT_EQ(found[1].pid, std::max(lower.pid(), upper.pid()));
    for (const MountedStorageProcess& process : found) {
        EXPECT_EQ(process.name, process.pid == lower.pid() ? "zz" : "ZZ");
        EXPECT_EQ(process.openPaths, std::vector<std::string>{file});
    }
}

TEST(OpenFileProcesses, ListsARemovedFileByItsLastPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs of its own";
    OpenFilesVolume volume;
    ASSERT_TRUE(volume.mounted());
    const std::string vault = volume.mountPoint();
    const std::string links = volume.outside("bin");
    ASSERT_TRUE(fs::create_directory(links));
    for (const std::string& file : {vault + "/gone.txt", vault + "/kept (deleted)"}) std::ofstream(file) << "x";
    HolderProcesses holders(links);
    const pid_t holder = holders.start({"holder", {vault + "/gone.txt", vault + "/kept (deleted)"}, {}});
    ASSERT_GT(holder, 0);
    ASSERT_EQ(::unlink((vault + "/gone.txt").c_str()), 0);
    EXPECT_EQ(openFilePaths(holder, vault), (std::set<std::string>{vault + "/gone.txt", vault + "/kept (deleted)"}));
}

}  // namespace
}  // namespace tessarine
