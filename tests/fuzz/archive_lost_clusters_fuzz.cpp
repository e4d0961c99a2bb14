// The archive's lost-cluster check over a damaged cluster table: a sound
// archive of a few files is made once; each input rewires its table (chains
// past the table, cycles, crosslinks, freed bodies, lost chains) and the
// check walks the unit tree and every chain, answered yes or no. Without a
// real answer it must change nothing; with one it must end on any table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/check_lost_clusters.h"
#include "engine/archive/cot.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/user_query.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/sound_archive.h"

namespace {

constexpr size_t kMaxOperations = 32;

void require(bool condition) {
    if (!condition) std::abort();
}

class AnsweringQuery : public iUserQuery {
public:
    explicit AnsweringQuery(int answer) : answer_(answer) {}
    int askQuestion(const char*, const char*, int) override { return answer_; }

private:
    int answer_;
};

}  // namespace

// Input: the answer byte (odd: yes), then operations of three bytes: a kind
// and two cluster numbers taken modulo the table size plus two, so that
// numbers past the table occur.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<uint8_t>& sound = fuzz_seeds::soundArchive();
    archive_test::cMemoryFile file;
    file.bytes = sound;
    AnsweringQuery query(data[0] % 2 ? 1 : 0);
    cTVArchiveStorage store(&query);
    store.attachChannel(&file);
    require(store.openStorage(fuzz_seeds::kPassword, nullptr, 0, nullptr, 0, nullptr) == 0);

    COTTable& table = store.archive.table;
    const uint32_t span = uint32_t(table.size()) + 2;
    for (size_t at = 1, done = 0; at + 3 <= size && done < kMaxOperations; at += 3, ++done) {
        const uint32_t a = data[at + 1] % span;
        const uint32_t b = data[at + 2] % span;
        switch (data[at] % 4) {
            case 0:  // a's successor
                if (a < table.size()) table[a].next = b;
                break;
            case 1:  // a ends its chain
                if (a < table.size()) table[a].next = COTEntry::kLast;
                break;
            case 2:  // a is freed
                if (a < table.size()) table[a].next = COTEntry::kFree;
                break;
            default:  // a new cluster behind b, or a lone lost one
                if (b < table.size())
                    store.appendCluster(b);
                else
                    store.allocateCluster(COTEntry::kLast);
                break;
        }
    }
    const COTTable before = table;
    checkLostClusters(store);
    if (data[0] % 2 == 0) require(table == before);
    return 0;
}
