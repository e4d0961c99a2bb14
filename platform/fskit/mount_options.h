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

// Never fails: unknown words and arguments are accepted and ignored. The
// value of a "pass", "password" or "token" piece may hold "," and "=": it runs
// to the end of its list (put such a piece last), and is kept under that key
// however the key is written ("-o", blanks, capitals).
MountOptions parseMountOptions(const std::vector<std::string>& arguments);

// The arguments for a log line: in each, a secret piece as the parser finds it
// and everything after it become "<key>=<redacted>".
std::vector<std::string> redactedMountOptions(const std::vector<std::string>& arguments);

// A list as log lines print it: ["a", "b"].
std::string formattedOptionList(const std::vector<std::string>& arguments);

}  // namespace tessarine::fskit
