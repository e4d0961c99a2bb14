#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/user_defaults.h"
#include "platform/files/path_names.h"

namespace tessarine {

// The name a mounted volume gets from its container path: the last component
// without its extension, "," and "=" made spaces; "Tessarine" when empty.
std::string mountVolumeName(std::string_view containerPath);

// The in-use mark this computer writes into a container it opens: "M:" and
// the computer name's white-space-separated pieces joined by "-" ("Mac" when
// none), cut to 12 bytes of whole characters. Other programs read marks: the
// form stays byte for byte.
std::string inUseMarkForThisMachine(std::string_view computerName);

// The longest prefix of whole characters (extended grapheme clusters) whose
// UTF-8 form fits in `limit` bytes.
std::string truncatedToUTF8Bytes(std::string_view text, size_t limit);

// Text from a file shown inside a sentence: control characters, line and
// paragraph breaks and bidirectional controls become spaces, so that it
// cannot start a line of its own or reorder the words around it, and at
// most `graphemes` user-perceived characters are kept.
std::string singleLineDisplayText(std::string_view text, size_t graphemes);

// Whether `mark` is a mark this computer may have written: the 12-byte and
// 11-byte cuts, each also with its last byte lost; canonically equivalent
// texts are equal.
bool isInUseMarkOfThisMachine(std::string_view mark, std::string_view computerName);

// The text without its last UTF-8 byte, decoded with U+FFFD for what no longer
// forms a character.
std::string droppingLastUTF8Byte(std::string_view text);

// Why a mount that storage protection could not verify fails (a key of the
// volume manager's texts, which names its Linux counterpart).
inline constexpr std::string_view kProtectionUnverifiedText =
    "Storage protection could not verify this mount. Check Storage File Protection in Settings.";

// A name or path as the texts show it: between curly quotes.
std::string quotedName(std::string_view name);

// How the question about another holder's mark names that holder.
std::string inUseMarkHolderDisplayName(std::string_view holder);

// Whether two texts are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether `text` contains `part`, ignoring case (full case folding, the same
// in every locale) and canonical differences.
bool containsIgnoringCase(std::string_view text, std::string_view part);

enum class AttachFailureKind { invalidPassword, extensionDisabled, other };

// What a failed attach or mount was, from the tool's text and the recent
// failure lines of the file-system extension.
AttachFailureKind classifyAttachFailure(std::string_view text, const std::vector<std::string>& extensionLines);

// The facts about a failed native open that decide whether its rollback may
// look at the container for a read-only NTFS problem.
struct NativeOpenFailure {
    enum class Domain { posix, fileRead, other };
    bool cancellation = false;        // the open was cancelled
    bool openCleanupFailure = false;  // the open failed and so did its clean-up
    bool mountFailed = false;         // the mount-failed case of the mount errors
    Domain domain = Domain::other;
    int64_t code = 0;  // a POSIX code for Domain::posix
};
bool nativeOpenFailureAllowsFilePreflight(const NativeOpenFailure& failure);

// "RevealAfterMount": true unless the key holds the Boolean false.
bool revealAfterMountPreference(const UserDefaults& defaults = UserDefaults::standard());

// The local source claims whose path still belongs to a mount (being mounted,
// or the container path of a mounted volume).
template <typename Identity>
std::map<std::string, Identity> pruneLocalSourceClaims(
    const std::map<std::string, Identity>& claims, const std::function<bool(const std::string&)>& isSourceClaimLive) {
    std::map<std::string, Identity> kept;
    for (const auto& [path, identity] : claims) {
        if (isSourceClaimLive(path)) kept.emplace(path, identity);
    }
    return kept;
}

}  // namespace tessarine
