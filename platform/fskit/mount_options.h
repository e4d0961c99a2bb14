#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessarine::fskit {

// The parsed task options of a load or a mount.
struct MountOptions {
    bool readOnly = false;
    bool readWrite = false;  // once set, stays set
    bool force = false;
    // key=value options under the lower-cased key; the last value wins.
    std::map<std::string, std::string> values;
    // Every bare word of the option lists, lower-cased ("nobrowse" and the
    // like); they change none of the fields above.
    std::set<std::string> words;
};

// Never fails: unknown words and arguments are accepted and ignored.
MountOptions parseMountOptions(const std::vector<std::string>& arguments);

// The arguments for a log line: the values of "pass", "password" and "token"
// pieces, however they are written, become "=<redacted>". A piece without "="
// that follows a secret piece in the same argument is redacted too (a secret
// cut at a comma).
std::vector<std::string> redactedMountOptions(const std::vector<std::string>& arguments);

// A list as log lines print it: ["a", "b"].
std::string formattedOptionList(const std::vector<std::string>& arguments);

}  // namespace tessarine::fskit
