// The mount benchmark's floor: a read-only FUSE server with nothing behind it.
// It serves the names and sizes of a folder's tree, read once at start, and
// answers every read with bytes of one pattern, so its figures are what the
// kernel's FUSE path and the benchmark's readers cost on this machine alone.
//
//   mount_bench_floor SOURCE MOUNTPOINT   (root; ends when MOUNTPOINT is unmounted)

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Node {
    std::string name;
    bool directory = false;
    off_t size = 0;
    std::vector<fuse_ino_t> children;  // in listing order
    std::unordered_map<std::string, fuse_ino_t> byName;
};

// Index 0 is unused: the root is inode 1, as the kernel expects.
std::vector<Node> nodes;
std::vector<char> pattern(1 << 20, 'x');
constexpr double kTimeout = 86400;

fuse_ino_t addTree(const std::filesystem::path& path, const std::string& name) {
    const fuse_ino_t ino = nodes.size();
    Node node;
    node.name = name;
    node.directory = std::filesystem::is_directory(path);
    nodes.push_back(std::move(node));
    if (!nodes[ino].directory) {
        nodes[ino].size = off_t(std::filesystem::file_size(path));
        return ino;
    }
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(path)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const fuse_ino_t child = addTree(entry, entry.filename().string());
        nodes[ino].children.push_back(child);
        nodes[ino].byName.emplace(nodes[child].name, child);
    }
    return ino;
}

bool known(fuse_ino_t ino) { return ino >= 1 && ino < nodes.size(); }

struct stat attributesOf(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = nodes[ino].directory ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st.st_nlink = nodes[ino].directory ? 2 : 1;
    st.st_size = nodes[ino].size;
    st.st_blocks = (nodes[ino].size + 511) / 512;
    return st;
}

fuse_entry_param entryOf(fuse_ino_t ino) {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = attributesOf(ino);
    entry.attr_timeout = kTimeout;
    entry.entry_timeout = kTimeout;
    return entry;
}

void init(void*, fuse_conn_info* conn) {
    conn->max_read = pattern.size();  // as the max_read mount option says
    conn->want |= FUSE_CAP_ASYNC_READ | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (!known(parent)) return void(fuse_reply_err(req, ENOENT));
    auto found = nodes[parent].byName.find(name);
    if (found == nodes[parent].byName.end()) return void(fuse_reply_err(req, ENOENT));
    const fuse_entry_param entry = entryOf(found->second);
    fuse_reply_entry(req, &entry);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (!known(ino)) return void(fuse_reply_err(req, ENOENT));
    const struct stat st = attributesOf(ino);
    fuse_reply_attr(req, &st, kTimeout);
}

// Files are read without opens, as a read-only storage's are.
void open(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }

void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (!known(ino) || nodes[ino].directory) return void(fuse_reply_err(req, EISDIR));
    const off_t end = std::min<off_t>(nodes[ino].size, offset + off_t(std::min(size, pattern.size())));
    fuse_reply_buf(req, pattern.data(), offset < end ? size_t(end - offset) : 0);
}

void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (!known(ino) || !nodes[ino].directory) return void(fuse_reply_err(req, ENOTDIR));
    std::vector<char> buffer(size);
    size_t used = 0;
    const auto& children = nodes[ino].children;
    for (size_t next = size_t(offset); next < children.size(); ++next) {
        fuse_entry_param entry = entryOf(children[next]);
        const size_t needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used,
                                                     nodes[children[next]].name.c_str(), &entry, off_t(next + 1));
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: mount_bench_floor SOURCE MOUNTPOINT\n", stderr);
        return 2;
    }
    nodes.emplace_back();
    addTree(argv[1], "");
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.getattr = getattr;
    ops.open = open;
    ops.read = read;
    ops.readdirplus = readdirplus;
    char* arguments[] = {argv[0], const_cast<char*>("-o"),
                         const_cast<char*>("ro,default_permissions,max_read=1048576")};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!session || fuse_session_mount(session, argv[2]) != 0) return 1;
    // Workers enough for every reader, all kept: none is started or ended under a measure.
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_idle_threads(config, 16);
    const int status = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status == 0 ? 0 : 1;
}
