#include "platform/fskit/mount_options.h"

#include <string_view>

namespace tessarine::fskit {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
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

std::vector<std::string_view> split(std::string_view text, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces;
}

void parseOptionList(std::string_view list, MountOptions& options) {
    for (std::string_view raw : split(list, false)) {
        std::string_view piece = trimmed(raw);
        size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            std::string word = lowered(piece);
            if (word.empty()) continue;
            if (word == "rdonly" || word == "ro") {
                options.readOnly = true;
            } else if (word == "rw") {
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
}

bool isSecretKey(std::string_view piece) {
    std::string key = lowered(piece.substr(0, piece.find('=')));
    std::string_view view = key;
    if (view.substr(0, 2) == "-o") view.remove_prefix(2);
    view = trimmed(view);
    return view == "pass" || view == "password" || view == "token";
}

}  // namespace

MountOptions parseMountOptions(const std::vector<std::string>& arguments) {
    MountOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-o") {
            if (i + 1 < arguments.size()) parseOptionList(arguments[++i], options);
        } else if (argument == "--rdonly" || argument == "-r") {
            options.readOnly = true;
        } else if (argument == "-f" || argument == "--force") {
            options.force = true;
        } else if (argument.size() > 2 && argument.compare(0, 2, "-o") == 0) {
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
        std::string joined;
        bool first = true;
        bool afterSecret = false;
        for (std::string_view piece : split(argument, true)) {
            if (!first) joined += ',';
            first = false;
            size_t equals = piece.find('=');
            if (equals == std::string_view::npos) {
                // The rest of a secret that held a comma.
                joined += afterSecret && !piece.empty() ? std::string("<redacted>") : std::string(piece);
                continue;
            }
            afterSecret = isSecretKey(piece);
            if (afterSecret) {
                joined += std::string(piece.substr(0, equals)) + "=<redacted>";
            } else {
                joined += piece;
            }
        }
        out.push_back(std::move(joined));
    }
    return out;
}

std::string formattedOptionList(const std::vector<std::string>& arguments) {
    std::string out = "[";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : arguments[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace tessarine::fskit
