// A stand-in for a mounted storage: a read-only fuse.tessarine mount whose
// source is the storage file, serving one small file whose ioctls fail.
// usage: fake_tessarine_mount STORAGE MOUNTPOINT [NAME|hang:NAME|image:FILE]
// (stays in the foreground; the served file is NAME, "file" without it; with
// hang:, a look-up of NAME never gets an answer until the server is told to
// stop; with image:, "disk.raw" serves the bytes of FILE, as a service
// volume serves a decrypted image)

#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <string.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

const char kContents[] = "volume\n";
std::string servedPath = "/file";
bool hanging = false;
int imageFd = -1;
off_t imageSize = 0;

off_t servedSize() { return imageFd >= 0 ? imageSize : off_t(sizeof kContents - 1); }

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
    memset(status, 0, sizeof *status);
    if (hanging && strcmp(path, servedPath.c_str()) == 0) {
        fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
        while (!fuse_session_exited(session)) ::usleep(10'000);
        return -ENOENT;
    }
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, servedPath.c_str()) == 0) {
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        status->st_size = servedSize();
        return 0;
    }
    return -ENOENT;
}

int readDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, servedPath.c_str() + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int openFile(const char* path, fuse_file_info* info) {
    if (strcmp(path, servedPath.c_str()) != 0) return -ENOENT;
    return (info->flags & O_ACCMODE) == O_RDONLY ? 0 : -EROFS;
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (strcmp(path, servedPath.c_str()) != 0) return -ENOENT;
    if (imageFd >= 0) {
        const ssize_t got = ::pread(imageFd, buffer, size, offset);
        return got < 0 ? -errno : static_cast<int>(got);
    }
    const size_t length = sizeof kContents - 1;
    if (offset < 0 || static_cast<size_t>(offset) >= length) return 0;
    const size_t count = std::min(size, length - static_cast<size_t>(offset));
    memcpy(buffer, kContents + offset, count);
    return static_cast<int>(count);
}

int control(const char*, int, void*, fuse_file_info*, unsigned int, void*) { return -ENOTTY; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4) {
        std::string name = argv[3];
        hanging = name.starts_with("hang:");
        if (name.starts_with("image:")) {
            imageFd = ::open(name.c_str() + 6, O_RDONLY | O_CLOEXEC);
            struct stat facts {};
            if (imageFd < 0 || ::fstat(imageFd, &facts) != 0) return 2;
            imageSize = facts.st_size;
            name = "disk.raw";
        }
        servedPath = "/" + (hanging ? name.substr(5) : name);
        if (servedPath.size() < 2 || servedPath.find('/', 1) != std::string::npos) return 2;
    }
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.readdir = readDirectory;
    operations.open = openFile;
    operations.read = readFile;
    operations.ioctl = control;
    // The option list splits at ",": a source holding one is written escaped.
    std::string source;
    for (const char* c = argv[1]; *c; ++c) {
        if (*c == ',' || *c == '\\') source += '\\';
        source += *c;
    }
    const std::string options = std::string("ro,subtype=tessarine,fsname=") + source;
    char* arguments[] = {argv[0],
                         const_cast<char*>("-f"),
                         const_cast<char*>("-s"),
                         const_cast<char*>("-o"),
                         const_cast<char*>(options.c_str()),
                         argv[2],
                         nullptr};
    return fuse_main(6, arguments, &operations, nullptr);
}
