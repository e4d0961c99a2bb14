/*
 * Collects a file through raw reads into a fixed buffer; failed calls throw, while text of the
 * wrong shape yields an empty optional.
 */
#include "platform/disks/boot_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace tessarine {

std::optional<std::string> readBootID(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    // One byte more than the expected text tells a longer file apart.
    char text[38];
    size_t length = 0;
    while (length < sizeof text) {
        const ssize_t count = ::read(fd, text + length, sizeof text - length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), path);
        }
        if (count == 0) break;
        length += size_t(count);
    }
    ::close(fd);
    // The length test must come first: after a shorter read text[36] is uninitialised. A 40-byte
    // file stops at 38 and is refused.
    if (length != 37 || text[36] != '\n') return std::nullopt;
    std::string id(text, 36);
    // toupper is undefined for negative char values, hence the cast.
    for (char& c : id) c = char(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

}  // namespace tessarine
