/*
 * Turns mount arguments into option fields and renders the same arguments for log lines.
 * parseMountOptions recognises an argument's form and hands lists to parseOptionList, which fills
 * one MountOptions from left to right, so later settings act on what earlier ones left. The parser
 * and redactedMountOptions both find secrets through secretStart, so a change to that detection
 * alters what is stored and what is hidden alike. formattedOptionList hides nothing itself; it
 * prints the strings it is given.
 */
#include "platform/fskit/mount_options.h"

#include <string_view>

namespace tessarine::fskit {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The non-empty pieces between commas.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the size, where substr still yields an empty piece,
        // which is dropped.
        start = comma + 1;
    }
    return pieces;
}

// The key of a "pass", "password" or "token" piece as the list names it
// (lower-cased, blanks and a leading "-o" dropped), else empty.
std::string secretKey(std::string_view piece) {
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return {};
    std::string key = lowered(piece.substr(0, equals));
    // The view points into key, so the result is copied into a new string before key goes away.
    std::string_view view = trimmed(key);
    if (view.substr(0, 2) == "-o") view = trimmed(view.substr(2));
    if (view == "pass" || view == "password" || view == "token") return std::string(view);
    return {};
}

// Where a secret's piece begins in `list`, or npos. A secret's value may
// hold "," and "=": it runs to the end of its list.
size_t secretStart(std::string_view list) {
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        // The first match wins: "ro,token=a,pass=b" answers 3, and the later "pass" belongs to the
        // token's value.
        if (!secretKey(list.substr(start, comma == std::string_view::npos ? comma : comma - start)).empty())
            return start;
        if (comma == std::string_view::npos) return std::string_view::npos;
        start = comma + 1;
    }
}

void parseOptionList(std::string_view list, MountOptions& options) {
    size_t secret = secretStart(list);
    // With no secret, substr up to npos takes the whole list; otherwise splitting stops before the
    // secret, so commas in its value make no pieces.
    for (std::string_view raw : split(list.substr(0, secret))) {
        std::string_view piece = trimmed(raw);
        size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            std::string word = lowered(piece);
            if (word.empty()) continue;
            if (word == "rdonly" || word == "ro") {
                options.readOnly = true;
            } else if (word == "rw") {
                // "ro,rw" ends with readOnly false, while "rw,ro" ends with both fields true,
                // since nothing here clears readWrite.
                options.readOnly = false;
                options.readWrite = true;
            } else if (word == "force") {
                options.force = true;
            }
            options.words.insert(word);
            continue;
        }
        options.values[lowered(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    }
    if (secret == std::string_view::npos) return;
    // Stored under its plain key, so that a blank around it cannot hide a
    // password from the check that refuses one.
    std::string_view piece = trimmed(list.substr(secret));
    // The first "=" ends the key, so "token=a=b" stores "a=b".
    options.values[secretKey(piece)] = std::string(piece.substr(piece.find('=') + 1));
}

}  // namespace

MountOptions parseMountOptions(const std::vector<std::string>& arguments) {
    MountOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-o") {
            // Advancing i consumes the list, so it is not looked at again as an argument; a final
            // "-o" with nothing after it is ignored.
            if (i + 1 < arguments.size()) parseOptionList(arguments[++i], options);
        } else if (argument == "--rdonly" || argument == "-r") {
            options.readOnly = true;
        } else if (argument == "-f" || argument == "--force") {
            options.force = true;
        } else if (argument.size() > 2 && argument.compare(0, 2, "-o") == 0) {
            // This test comes before the search for "=", or "-ouid=5" would be stored under
            // "-ouid".
            parseOptionList(std::string_view(argument).substr(2), options);
        } else if (argument.find('=') != std::string::npos) {
            parseOptionList(argument, options);
        } else if (argument == "rdonly" || argument == "ro" || argument == "rw" || argument == "force") {
            parseOptionList(argument, options);
        }
    }
    return options;
}

std::vector<std::string> redactedMountOptions(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        std::string_view list = argument;
        // The cut is searched for from the secret on, so an earlier "=" survives: "uid=5,pass=a,b"
        // becomes "uid=5,pass=<redacted>".
        size_t secret = secretStart(list);
        if (secret == std::string_view::npos) {
            out.push_back(argument);
            continue;
        }
        // Everything after the key is the secret's value, as the parser takes it.
        out.push_back(std::string(list.substr(0, list.find('=', secret))) + "=<redacted>");
    }
    return out;
}

std::string formattedOptionList(const std::vector<std::string>& arguments) {
    std::string out = "[";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : arguments[i]) {
            // A quote or backslash gets a backslash in front, so it cannot be taken for the end of
            // the argument.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace tessarine::fskit
