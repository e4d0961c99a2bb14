#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/unit_record.h"
#include "tests/engine/archive/archive_fs_fixture.h"

namespace archive_test {

// A user who answers every question with a chosen answer and keeps what was
// asked; a stop can be requested after a number of progress reports.
class RecordingQuery : public iUserQuery {
public:
    struct Question {
        std::string message;
        std::string caption;
        int style;
    };
    std::vector<Question> asked;
    std::function<int(const std::string&)> answer = [](const std::string&) { return 0; };

    int askQuestion(const char* message, const char* caption, int style) override {
        asked.push_back({message ? message : "", caption ? caption : "", style});
        return answer(asked.back().message);
    }
    bool askedAbout(const std::string& text) const {
        for (const Question& q : asked)
            if (q.message.find(text) != std::string::npos) return true;
        return false;
    }
};

inline std::unique_ptr<cTVArchiveStorage> openWithQuery(cMemoryFile& file, iUserQuery* query, int* result) {
    auto store = std::make_unique<cTVArchiveStorage>(query);
    store->attachChannel(&file);
    *result = store->openStorage(kPassword, nullptr, 0, nullptr, 0, nullptr);
    return store;
}

inline bool putFile(iFileSystem& fs, const std::string& path, const std::vector<uint8_t>& bytes) {
    iFileObject* f = fs.openFileTracked(path.c_str(), kOpenRead | kOpenWrite | kOpenAlways);
    if (!f) return false;
    bool ok = writeAll(*f, bytes);
    return fs.closeFileTracked(f) == 0 && ok;
}

// The body chain of a unit of the root directory (empty when embedded).
inline std::vector<uint32_t> chainOf(cTVArchiveStorage& store, const std::u16string& name) {
    std::vector<uint32_t> chain;
    uint32_t cluster = 0;
    cSecureBytes unit;
    if (store.globalFindUnit(name, &cluster, &unit) != 0 || unitType(unit.data()) == tva_unit::kEmbedded) return chain;
    for (uint32_t c = unitBody(unit.data()); c != COTEntry::kLast && chain.size() <= store.archive.table.size();
         c = store.getNextCluster(c))
        chain.push_back(c);
    return chain;
}

// Every file of the root directory and its bytes.
inline std::map<std::string, std::vector<uint8_t>> filesOf(iFileSystem& fs) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& [name, size] : listDirectory(fs, "\\")) files[name] = readAll(fs, ("\\" + name).c_str());
    return files;
}

}  // namespace archive_test
