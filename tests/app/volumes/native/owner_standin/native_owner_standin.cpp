// Stands in for the application's lifecycle owner mode. Every start writes
// "owner <pid> started" to standard error (the owner's log); then, by the
// value of TESSARINE_OWNER_STANDIN:
//   ready (or unset)          checks its arguments and its parent, writes
//                             "record present" or "record absent", answers
//                             "READY\n", waits for the end of its input,
//                             writes "end of input" and "closed true|false"
//   ready-without-line-feed   the same, but answers "READY" only
//   ready-then-exit           answers "READY\n" and ends at once
//   exit                      ends at once without a word
// Exit status 2 for malformed arguments, 1 when the parent check fails
// ("parent check failed: <errno>").

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/volumes/native/native_lifecycle_owner_protocol.h"
#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"

using namespace tessarine;

namespace {

void readToEnd() {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::fprintf(stderr, "owner %d started\n", int(::getpid()));
    const char* chosen = std::getenv("TESSARINE_OWNER_STANDIN");
    const std::string mode = chosen ? chosen : "ready";
    if (mode == "exit") return 0;

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::optional<NativeLifecycleOwnerArguments> parsed = parseNativeLifecycleOwnerArguments(arguments);
    if (!parsed) return 2;
    StorageURL record = StorageURL::fileURL("");
    try {
        record = nativeLifecycleOwnerRecordURL(parsed->requestID, parsed->parent);
    } catch (const PlatformError& error) {
        std::fprintf(stderr, "parent check failed: %d\n", error.errorCode());
        return 1;
    }
    struct stat status {};
    std::fprintf(stderr, "record %s\n", ::lstat(record.path().c_str(), &status) == 0 ? "present" : "absent");

    if (mode == "ready-without-line-feed") {
        if (::write(STDOUT_FILENO, "READY", 5) != 5) return 1;
        readToEnd();
        std::fprintf(stderr, "end of input\n");
        return 0;
    }
    if (mode == "ready-then-exit") return ::write(STDOUT_FILENO, "READY\n", 6) == 6 ? 0 : 1;

    try {
        nativeLifecycleOwnerHandshake();
        readToEnd();
        std::fprintf(stderr, "end of input\n");
        const bool closed = nativeSessionRecordShowsClosed(record, parsed->requestID);
        std::fprintf(stderr, "closed %s\n", closed ? "true" : "false");
    } catch (const PlatformError& error) {
        std::fprintf(stderr, "failed: %d\n", error.errorCode());
        return 1;
    }
    return 0;
}
