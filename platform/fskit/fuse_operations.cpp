// The libfuse low-level operation table: each trampoline hands its request to
// the adapter that the session carries as userdata.
#include "platform/fskit/fuse_adapter.h"

namespace tessarine::fskit {

namespace {

// Works only while the request is alive: a reply frees it. opInit and opDestroy get no request, so
// they cast the userdata pointer themselves.
FuseAdapter& adapterOf(fuse_req_t req) { return *static_cast<FuseAdapter*>(fuse_req_userdata(req)); }

void opInit(void* userdata, fuse_conn_info* conn) { static_cast<FuseAdapter*>(userdata)->init(conn); }
void opDestroy(void* userdata) { static_cast<FuseAdapter*>(userdata)->shutDown(); }
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).lookup(req, parent, name); }
// A forget has no answer. fuse_reply_none only frees the request, so it has to follow the last use
// of req.
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    adapterOf(req).forget(ino, nlookup);
    fuse_reply_none(req);
}
// One request carries many forgets and is ended once, after the loop; ending it inside would leave
// adapterOf reading a freed request on the next round.
void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) adapterOf(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { adapterOf(req).getattr(req, ino); }
// The file info is dropped, so a change made through an open descriptor, such as ftruncate, is
// handled by inode like any other. toSet is the mask of the fields in attr that count.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    adapterOf(req).setattr(req, ino, attr, toSet);
}
void opReadlink(fuse_req_t req, fuse_ino_t ino) { adapterOf(req).readlink(req, ino); }
// The device number is not passed on; the adapter sees only the mode, with its file type bits.
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    adapterOf(req).mknod(req, parent, name, mode);
}
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    adapterOf(req).mkdir(req, parent, name, mode);
}
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).unlink(req, parent, name, false); }
// Shares the adapter's unlink with opUnlink; the last argument is true for a directory and false
// for a file.
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).unlink(req, parent, name, true); }
// The link's target comes first, before the parent and name of the new entry.
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    adapterOf(req).symlink(req, link, parent, name);
}
// The flags go through unfiltered, so the adapter has to deal with those of renameat2, such as
// RENAME_NOREPLACE.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
    adapterOf(req).rename(req, parent, name, newParent, newName, flags);
}
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    adapterOf(req).link(req, ino, newParent, newName);
}
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).open(req, ino, fi); }
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).read(req, ino, size, off, fi);
}
// The buffer belongs to libfuse and may be reused once the handler returns, so data needed after
// that has to be copied.
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).write(req, ino, buf, size, off, fi);
}
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).release(req, ino, fi); }
// A nonzero datasync asks for the file's data without metadata that is not needed to read it back.
void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    adapterOf(req).fsync(req, ino, datasync);
}
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).opendir(req, ino, fi); }
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).readdir(req, ino, size, off, fi);
}
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).readdirplus(req, ino, size, off, fi);
}
void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).releasedir(req, ino, fi); }
// Ends in the same adapter call as opFsync, which leaves the inode as the only sign that a
// directory is meant.
void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    adapterOf(req).fsync(req, ino, datasync);
}
void opStatfs(fuse_req_t req, fuse_ino_t ino) { adapterOf(req).statfs(req, ino); }
// A size of 0 asks for the value's length instead of the value, and is passed on as it is; the
// same holds for opListxattr.
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    adapterOf(req).getxattr(req, ino, name, size);
}
void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) { adapterOf(req).listxattr(req, ino, size); }
// Creates and opens in one request, so a single reply has to carry both the new entry and the open
// file.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    adapterOf(req).create(req, parent, name, mode, fi);
}

fuse_lowlevel_ops assignOperations() {
    // The braces set each handler to null, and libfuse answers for those left so. flush is one of
    // them: closing a descriptor reaches the adapter only as the release that follows the last
    // reference.
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.destroy = opDestroy;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.create = opCreate;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    // Extended attributes are read-only: libfuse answers ENOSYS for the
    // missing setxattr and removexattr handlers.
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& FuseAdapter::operations() {
    // Built once, on first use, which C++ makes thread-safe, and kept until the program ends, so
    // the reference stays valid. The table holds function pointers and no adapter state, so
    // sessions can share it.
    static const fuse_lowlevel_ops ops = assignOperations();
    return ops;
}

}  // namespace tessarine::fskit
