/*
 * Carries the right to reopen chosen key files between processes as a file bookmark plus the
 * identity the file had when chosen. A capability starts from a selected path, travels as a JSON
 * document, and is rebuilt from it with checks on form alone. The files themselves are tested only
 * in openAll, which reopens each bookmark, compares the identity and lends the descriptors to a
 * callback. Descriptors opened on the way belong to a local owner that closes them on return or
 * throw.
 */
#include "sector/tvc_key_file_capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/errors/platform_error.h"
#include "base/values/base64.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/files/file_bookmark.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

void refuseMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

// Descriptors opened by one call, closed on every way out of it.
class OpenedDescriptors {
public:
    OpenedDescriptors() = default;
    // Copying is barred because two owners would close the same descriptors twice.
    OpenedDescriptors(const OpenedDescriptors&) = delete;
    OpenedDescriptors& operator=(const OpenedDescriptors&) = delete;
    ~OpenedDescriptors() {
        for (int32_t fd : descriptors_) ::close(fd);
    }
    void openReadOnly(const std::string& path) {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
        // regular-file check in ofDescriptor then refuses it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw PlatformError::posix(errno);
        descriptors_.push_back(fd);
    }
    void openBookmark(std::span<const uint8_t> bookmark) {
        int fd = -1;
        if (const int error = openFileBookmark(bookmark, fd); error != 0) throw PlatformError::posix(error);
        descriptors_.push_back(fd);
    }
    // Needs at least one successful open before it; the callers open first and then ask.
    int32_t last() const { return descriptors_.back(); }
    std::span<const int32_t> all() const { return descriptors_; }

private:
    std::vector<int32_t> descriptors_;
};

int64_t signedField(const nlohmann::json& object, const char* key) {
    const auto& value = object.at(key);
    // An unsigned value above the int64_t maximum would turn negative in the conversion below:
    // 9223372036854775808 would become -9223372036854775808. It is refused before that.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        throw PlatformError::posix(EINVAL);
    // A float is refused even when whole, such as 1.0. A missing key makes at() throw a JSON
    // exception, which fromTransferData turns into EINVAL.
    if (!value.is_number_integer()) throw PlatformError::posix(EINVAL);
    return value.get<int64_t>();
}

uint64_t unsignedField(const nlohmann::json& object, const char* key) {
    const auto& value = object.at(key);
    // The parser stores non-negative integers as unsigned and negative ones as signed. Without the
    // sign test, -1 would be read as 18446744073709551615.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0))
        throw PlatformError::posix(EINVAL);
    return value.get<uint64_t>();
}

bool validNanoseconds(int64_t value) { return value >= 0 && value <= 999'999'999; }

}  // namespace

TVCKeyFileCapability::Identity TVCKeyFileCapability::Identity::ofDescriptor(int fd) {
    if (const int refusal = tvm_storage_require_read_descriptor(fd); refusal != 0) throw PlatformError::posix(refusal);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw PlatformError::posix(errno);
    if (!S_ISREG(status.st_mode) || status.st_size < 0) throw PlatformError::posix(EINVAL);
    Identity identity;
    identity.device = static_cast<int64_t>(status.st_dev);
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedSeconds = status.st_mtim.tv_sec;
    identity.modifiedNanoseconds = status.st_mtim.tv_nsec;
    identity.changedSeconds = status.st_ctim.tv_sec;
    identity.changedNanoseconds = status.st_ctim.tv_nsec;
    return identity;
}

// The changed time is carried along but not compared, so a chmod or a new hard link, which moves
// only that time, still matches. A write that alters the size or the modification time does not.
bool TVCKeyFileCapability::Identity::matches(const Identity& other) const noexcept {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

TVCKeyFileCapability::TVCKeyFileCapability(std::vector<uint8_t> bookmark, Identity identity)
    : bookmark_(std::move(bookmark)), identity_(identity) {}

TVCKeyFileCapability TVCKeyFileCapability::fromSelectedPath(const std::string& path) {
    refuseMainThread();
    if (path.empty() || path.front() != '/') throw PlatformError::posix(EINVAL);
    OpenedDescriptors opened;
    opened.openReadOnly(path);
    // Taken before the bookmark is made and compared after it, so a file written to in between is
    // refused. The descriptor stays open throughout, which keeps both readings on the same file.
    const Identity before = Identity::ofDescriptor(opened.last());
    std::vector<uint8_t> bookmark;
    if (const int error = makeFileBookmark(path, bookmark); error != 0) throw PlatformError::posix(error);
    if (bookmark.empty() || bookmark.size() > maximumTransferBytes) throw PlatformError::posix(ESTALE);
    if (!Identity::ofDescriptor(opened.last()).matches(before)) throw PlatformError::posix(ESTALE);
    return TVCKeyFileCapability(std::move(bookmark), before);
}

std::vector<uint8_t> TVCKeyFileCapability::transferData() const {
    refuseMainThread();
    nlohmann::ordered_json identity = {{"device", identity_.device},
                                       {"inode", identity_.inode},
                                       {"size", identity_.size},
                                       {"modifiedSeconds", identity_.modifiedSeconds},
                                       {"modifiedNanoseconds", identity_.modifiedNanoseconds},
                                       {"changedSeconds", identity_.changedSeconds},
                                       {"changedNanoseconds", identity_.changedNanoseconds}};
    // Raw bookmark bytes cannot stand in a JSON string, hence base64. fromTransferData accepts no
    // version but 1, so the two must change together.
    nlohmann::ordered_json transfer = {{"version", 1}, {"bookmark", base64Encode(bookmark_)}, {"identity", identity}};
    const std::string text = transfer.dump();
    // Base64 adds a third and the identity comes on top: 3000 bookmark bytes already take 4000
    // characters. A bookmark that passed the limit when selected can therefore still fail here.
    if (text.size() > maximumTransferBytes) throw PlatformError::posix(EOVERFLOW);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Malformed JSON, a missing key or a value of the wrong type is refused like
// an impossible value: EINVAL.
TVCKeyFileCapability TVCKeyFileCapability::fromTransferData(std::span<const uint8_t> document) {
    refuseMainThread();
    if (document.empty() || document.size() > maximumTransferBytes) throw PlatformError::posix(EINVAL);
    // With exceptions switched off, malformed text gives a discarded value, which is no object and
    // fails the next test.
    const auto transfer = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
    // The contains tests must come first: operator[] on a const JSON object has undefined
    // behaviour for a missing key.
    if (!transfer.is_object() || !transfer.contains("version") || !transfer.contains("bookmark") ||
        !transfer.contains("identity") || !transfer["bookmark"].is_string() || !transfer["identity"].is_object())
        throw PlatformError::posix(EINVAL);
    try {
        if (signedField(transfer, "version") != 1) throw PlatformError::posix(EINVAL);
        auto bookmark = base64Decode(transfer["bookmark"].get<std::string>());
        if (!bookmark || bookmark->empty()) throw PlatformError::posix(EINVAL);
        const auto& fields = transfer["identity"];
        Identity identity;
        identity.device = signedField(fields, "device");
        identity.inode = unsignedField(fields, "inode");
        identity.size = signedField(fields, "size");
        identity.modifiedSeconds = signedField(fields, "modifiedSeconds");
        identity.modifiedNanoseconds = signedField(fields, "modifiedNanoseconds");
        identity.changedSeconds = signedField(fields, "changedSeconds");
        identity.changedNanoseconds = signedField(fields, "changedNanoseconds");
        // Rules out values no regular file can have. Whether the identity fits the bookmarked file
        // is left to openAll.
        if (identity.size < 0 || !validNanoseconds(identity.modifiedNanoseconds) ||
            !validNanoseconds(identity.changedNanoseconds))
            throw PlatformError::posix(EINVAL);
        return TVCKeyFileCapability(std::move(*bookmark), identity);
    } catch (const nlohmann::json::exception&) {
        // Reached for an identity field that is missing, so callers see EINVAL and no JSON
        // exception.
        throw PlatformError::posix(EINVAL);
    }
}

void TVCKeyFileCapability::openAll(std::span<const TVCKeyFileCapability> capabilities,
                                   const std::function<void(std::span<const int32_t>)>& body) {
    refuseMainThread();
    OpenedDescriptors opened;
    for (const auto& capability : capabilities) {
        opened.openBookmark(capability.bookmark_);
        if (!Identity::ofDescriptor(opened.last()).matches(capability.identity_)) throw PlatformError::posix(ESTALE);
    }
    // A second pass once all files are open: the first file may have changed while the later ones
    // were being opened. Index i fits both lists because each capability adds exactly one
    // descriptor, in order.
    for (size_t i = 0; i < capabilities.size(); ++i)
        if (!Identity::ofDescriptor(opened.all()[i]).matches(capabilities[i].identity_))
            throw PlatformError::posix(ESTALE);
    // The descriptors are closed when this call ends, so the body must not close them, and must
    // duplicate one it wants to keep. An empty list still calls the body, with an empty span.
    body(opened.all());
}

}  // namespace tessarine
