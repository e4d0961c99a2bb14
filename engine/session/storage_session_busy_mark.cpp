// The in-use mark: reading it, fitting a proposal to its capacity, writing it.
#include <fcntl.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <memory>

#include "engine/container/api/storage_api.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/values/utf8_repair.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_session.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

namespace {

constexpr int32_t kMarkBufferBytes = 512;
constexpr int32_t kEngineNotCalled = INT32_MIN;

// Runs body on a descriptor opened from the path, closed on every way out.
template <class Body>
decltype(auto) onPathDescriptor(const std::string& path, int flags, Body&& body) {
    // The path is checked before the open and the descriptor after it, so body runs on a
    // descriptor that passed both.
    StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) session::throwErrno();
    StorageBuildPolicy::requireReadDescriptor(fd.get());
    return body(fd.get());
}

// Format characters count too, so a zero-width joiner or a direction mark at either end of a mark
// is trimmed like a tab.
bool isControl(UChar32 c) {
    int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Called before the results are checked, so successes come through here too. The engine's return
// value picks the record: INT32_MIN reports the bridge's result, any other value the engine's own
// return.
void logMarkResult(bool write, TVMTVCResult result, int32_t engineReturn) {
    if (engineReturn == kEngineNotCalled)
        StorageOpenDiagnostics::recordBusyMarkBridgeFailure(write, result);
    else
        StorageOpenDiagnostics::recordBusyMarkEngineFailure(engineReturn, write);
}

}  // namespace

// Without a NUL the whole buffer is the text. Trimming goes by code point from both ends and stops
// at the first character that is no control, so one in the middle stays: a tab, "Ann", a newline
// and a NUL give "Ann". A mark of nothing but controls gives nullopt.
std::optional<std::string> StorageSession::markText(std::string_view buffer) {
    std::string text = repairUtf8(buffer.substr(0, buffer.find('\0')));
    int32_t begin = 0, end = int32_t(text.size());
    while (begin < end) {
        UChar32 c;
        int32_t next = begin;
        U8_NEXT(text.data(), next, end, c);
        if (!isControl(c)) break;
        begin = next;
    }
    while (end > begin) {
        UChar32 c;
        int32_t previous = end;
        U8_PREV(text.data(), begin, previous, c);
        if (!isControl(c)) break;
        end = previous;
    }
    if (begin == end) return std::nullopt;
    return text.substr(size_t(begin), size_t(end - begin));
}

std::optional<std::string> StorageSession::busiedName(int fileDescriptor) {
    char buffer[kMarkBufferBytes] = {};
    int32_t engineReturn = -1;
    TVMTVCResult result = session::underEngineLock(
        [&] { return tvm_tvc_busy_read(fileDescriptor, buffer, kMarkBufferBytes, &engineReturn); });
    logMarkResult(false, result, engineReturn);
    // Domains 0 and 2 go on to the engine's return value, which then decides; any other domain is
    // thrown as it is.
    if (result.domain != 0 && result.domain != 2) throw TVCSectorFailure(result);
    if (engineReturn < 0) throw StorageError::operationFailed("getBusiedName", "<descriptor>", engineReturn);
    if (engineReturn == 0) return std::nullopt;
    // The whole buffer is handed over, zero-filled at the start; markText finds the end of the
    // text itself.
    return markText(std::string_view(buffer, sizeof buffer));
}

std::optional<std::string> StorageSession::busiedName(const std::string& path) {
    return onPathDescriptor(path, O_RDONLY, [](int fd) { return busiedName(fd); });
}

// Keeps the last cluster boundary that fits. With capacity 4, "abcde" gives "abcd", but "abc" and
// an emoji of two UTF-16 units has boundaries 1, 2, 3 and 5, so it gives "abc" and not half a
// surrogate pair. A capacity outside 1 to 14 is EINVAL.
std::string StorageSession::fittedBusiedName(std::string_view proposed, uint32_t capacity) {
    if (capacity < 1 || capacity > 14) throw PlatformError::posix(EINVAL);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(proposed.data(), int32_t(proposed.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw PlatformError::posix(EINVAL);
    characters->setText(text);
    int32_t kept = 0;
    for (int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        if (boundary > int32_t(capacity)) break;
        kept = boundary;
    }
    // A first cluster too large for the capacity is an error, not an empty mark; an empty proposal
    // stays empty.
    if (kept == 0 && !proposed.empty()) throw PlatformError::posix(ENAMETOOLONG);
    std::string fitted;
    text.tempSubString(0, kept).toUTF8String(fitted);
    return fitted;
}

std::string StorageSession::normalizedBusiedName(int fileDescriptor, std::string_view proposed) {
    session::refuseMainThread();
    uint32_t capacity = 0;
    TVMTVCResult result =
        session::underEngineLock([&] { return tvm_tvc_busy_name_capacity(fileDescriptor, &capacity); });
    session::requireSuccess(result);
    return fittedBusiedName(proposed, capacity);
}

std::string StorageSession::normalizedBusiedName(const std::string& path, std::string_view proposed) {
    session::refuseMainThread();
    return onPathDescriptor(path, O_RDONLY, [&](int fd) { return normalizedBusiedName(fd, proposed); });
}

// An absent mark and an empty one are written alike, with length 0. Any other length includes the
// closing NUL: "Ann" is written as 4 bytes.
void StorageSession::setBusiedName(int fileDescriptor, const std::optional<std::string>& mark) {
    StorageBuildPolicy::requireContainerMutation();
    std::string text = mark.value_or("");
    // markText cuts at the first NUL, so text after an embedded one would be lost on reading back.
    if (text.find('\0') != std::string::npos) throw PlatformError::posix(EINVAL);
    size_t length = text.empty() ? 0 : text.size() + 1;
    int32_t engineReturn = -1;
    TVMTVCResult result = session::underEngineLock([&] {
        return tvm_tvc_busy_write(fileDescriptor, reinterpret_cast<const uint8_t*>(text.c_str()), length, &engineReturn,
                                  nullptr);
    });
    logMarkResult(true, result, engineReturn);
    if (result.domain != 0 && result.domain != 2) throw TVCSectorFailure(result);
    if (engineReturn < 0) throw StorageError::operationFailed("setBusiedName", "<descriptor>", engineReturn);
}

void StorageSession::setBusiedName(const std::string& path, const std::optional<std::string>& mark) {
    // Checked before the file is opened for writing; the descriptor overload checks again for its
    // direct callers.
    StorageBuildPolicy::requireContainerMutation();
    onPathDescriptor(path, O_RDWR, [&](int fd) { setBusiedName(fd, mark); });
}

}  // namespace tessarine
