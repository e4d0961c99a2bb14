#pragma once

#include <string>

namespace tessarine {

// The structured lines of storage opens, in the unified log of the engine
// ("com.ombrix.tessarinemount.engine", category "tvc-open").
class StorageOpenDiagnostics {
public:
    // The log sink. Off the main thread the line is written at once; the main
    // thread hands it to the utility queue and does not wait.
    static void emit(std::string line, bool isError) noexcept;
};

}  // namespace tessarine
