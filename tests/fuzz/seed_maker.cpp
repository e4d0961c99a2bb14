// Writes the seeds of the container and archive targets, made by the engine
// itself: seed_maker <corpus folder>. make_seeds.py runs it.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/key_check.h"
#include "engine/archive/tva_archive.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/container/legacy/qksha_header.h"
#include "engine/container/storage/tv_container.h"
#include "engine/contracts/ifile_system.h"
#include "engine/crypto/container/registered_library.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/fuzz/seed_inputs.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Set by main before the seed functions run; put builds its paths from it.
std::filesystem::path corpus;

// Writes one seed to corpus/target/name, replacing a file of that name. The stream is a temporary,
// so the file is closed when the statement ends.
void put(const char* target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(corpus / target);
    std::ofstream(corpus / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Adds a fixed pattern to the seed pool before a header is made. Values wrap at 256: index 0 gives
// 3, index 36 gives 255 and index 37 gives 6.
void addSeed() {
    Bytes seed(4096);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 3);
    seed_pool_add(seed.data(), uint32_t(seed.size()));
}

// The record starts zeroed and strncpy leaves the last byte alone, so text stays terminated. A
// fresh record is built for each header call that needs one.
TVPasswordRecord password() {
    TVPasswordRecord record{};
    std::strncpy(record.text, fuzz_seeds::kPassword, sizeof record.text - 1);
    record.textLength = std::strlen(record.text);
    return record;
}

struct Shape {
    const char* name;
    uint32_t version, cipherId, mode, hashId, iterations;
};

void currentHeaders() {
    const Shape shapes[] = {{"v5-aes-xts-sha256", 5, 0xF0, 0xBC000004, 128, 16},
                            {"v5-aes-cbc-sha1", 5, 0xF0, 0xBC000002, 2, 16},
                            {"v4-aes-xts-sha256", 4, 0xF0, 0xBC000004, 128, 0}};
    for (const Shape& s : shapes) {
        archive_test::cMemoryFile file;
        // Sized before initHeader, which is told the container size from this buffer.
        file.bytes.resize(fuzz_seeds::kContainerBytes);
        addSeed();
        qkghost::QKGHOST_Header header;
        TVPasswordRecord record = password();
        // Both calls return 0 on success, and the header is saved only if it could be initialised.
        if (header.initHeader(s.cipherId, s.mode, file.bytes.size(), "Seed", &record, s.version, s.hashId, s.iterations,
                              nullptr, 0) ||
            header.saveToChannel(&file, 2))
            std::fprintf(stderr, "no header %s\n", s.name);
        put("tvc_header", s.name, file.bytes);
        archive_test::cMemoryFile backup;
        if (header.writeKeyBlockBackup(&backup, 2)) std::fprintf(stderr, "no backup %s\n", s.name);
        put("key_backup", s.name, backup.bytes);
        // Of the shapes above only v5-aes-xts-sha256 matches: the second has another mode and the
        // third another version. The extra seeds are therefore written once, under fixed names.
        if (s.version == 5 && s.mode == 0xBC000004) {
            // The same header encrypted (no plain signature): the open searches
            // the slots over hashes, iteration counts and ciphers.
            archive_test::cMemoryFile encrypted;
            encrypted.bytes.resize(fuzz_seeds::kContainerBytes);
            TVPasswordRecord again = password();
            // This changes the header object itself, so it has to come after the plain image and
            // the key backup have been written from it.
            if (header.encryptHeader(&again) || header.saveToChannel(&encrypted, 2))
                std::fprintf(stderr, "no encrypted header\n");
            put("tvc_header", "v5-aes-xts-sha256-encrypted", encrypted.bytes);

            // The in-use mark of the current format (7 UTF-16 units) with a
            // character outside the BMP, which short reads cut at its boundary.
            archive_test::cMemoryFile marked;
            // Starts from the plain image, not the encrypted one.
            marked.bytes = file.bytes;
            // The literal is split after \x92 because a hex escape takes in every hex digit behind
            // it, and the d that follows is one.
            if (setBusiedName(&marked,
                              "Se\xF0\x9F\x94\x92"
                              "d host",
                              -1) < 0)
                std::fprintf(stderr, "no mark\n");
            put("busy_mark", "tvc-marked", marked.bytes);
        }
    }
}

void legacyHeaders() {
    for (uint32_t cipherId : {0xF0u, 0xCAu}) {
        archive_test::cMemoryFile file;
        addSeed();
        QKSHA_Header header;
        TVPasswordRecord record = password();
        if (header.initHeaderDefault(cipherId, 0xBC000002, 65536, "Seed", &record) || header.saveToChannel(&file, 2))
            std::fprintf(stderr, "no legacy header %x\n", cipherId);
        // Keeps at most 512 + 1380 = 1892 bytes. The min matters: without it a shorter image would
        // be padded with zeros up to that size.
        file.bytes.resize(std::min<size_t>(file.bytes.size(), 512 + 1380));
        // to_string writes decimal, so the names are cipher-240 for 0xF0 and cipher-202 for 0xCA.
        put("legacy_header", "cipher-" + std::to_string(cipherId), file.bytes);
        if (cipherId == 0xF0) {
            archive_test::cMemoryFile marked;
            marked.bytes = file.bytes;
            // Grows the trimmed copy with zeros to the full 8192 bytes before the mark is set; the
            // seed already written is not affected.
            marked.bytes.resize(fuzz_seeds::kContainerBytes);
            if (setBusiedName(&marked, "Seed host name", -1) < 0) std::fprintf(stderr, "no legacy mark\n");
            put("busy_mark", "legacy-marked", marked.bytes);
        }
    }
}

// Files too large to be embedded, so their bodies live in clusters: bytes that
// do not compress, text that does, and zeros over two clusters.
Bytes archiveWithClusters() {
    // Declared before the storage, which holds a pointer to it, so that it is destroyed after it.
    archive_test::cMemoryFile file;
    cTVArchiveStorage store(nullptr);
    store.attachChannel(&file);
    Bytes material(64);
    for (size_t i = 0; i < material.size(); ++i) material[i] = uint8_t(i * 11 + 5);
    if (store.createStorage(fuzz_seeds::kPassword, material.data(), int32_t(material.size()), 0, nullptr))
        std::fprintf(stderr, "no archive with clusters\n");
    Bytes noise(3000);
    uint32_t x = 1;
    // A linear congruential generator with a fixed start, so each run gives the same bytes. The
    // top byte is taken because the low bits of such a generator repeat quickly. The first step
    // gives x = 0x41C67EA6, hence the byte 0x41.
    for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    std::string text;
    while (text.size() < 20000) text += "Tessarine seed text in a cluster, " + std::to_string(text.size()) + "\n";
    const Bytes zeros(600 * 1024, 0);
    iFileSystem& fs = *store.fileSystem;
    fs.createDirectory("\\Folder");
    // The entries only point into noise, text and zeros, which must stay unchanged until the loop
    // below has written them.
    const struct {
        const char* path;
        const uint8_t* bytes;
        size_t size;
    } files[] = {{"\\Folder\\noise.bin", noise.data(), noise.size()},
                 {"\\text.txt", reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                 {"\\Folder\\two clusters of zeros", zeros.data(), zeros.size()}};
    for (const auto& f : files) {
        iFileObject* object = fs.openFileTracked(f.path, kOpenWrite | kOpenAlways);
        int32_t written = 0;
        // The null test comes first, so write is not called on a file that did not open. A write
        // that returns 0 but stores fewer bytes is reported too.
        if (!object || object->write(f.bytes, uint32_t(f.size), &written) || size_t(written) != f.size)
            std::fprintf(stderr, "no %s\n", f.path);
        if (object) fs.closeFileTracked(object);
    }
    // Closed before the bytes are copied out, so that whatever closing writes to the channel is
    // part of the seed.
    store.closeArchive();
    return file.bytes;
}

void archives() {
    for (uint8_t version : {1, 2}) {
        archive_test::cMemoryFile file;
        cTVArchive archive;
        archive_test::createArchive(archive, file, version);
        // Given its full size at once: changed keeps pointers to these elements, and growing the
        // vector later would leave them dangling.
        std::vector<cClusterBlock> blocks(3);
        std::vector<cClusterBlock*> changed;
        for (uint32_t i = 0; i < blocks.size(); ++i) {
            growCOTTable(archive.table, i);
            // Links the entries into one chain: 0 leads to 1, 1 to 2, and 2 carries kLast.
            archive.table[i].next = i + 1 < blocks.size() ? i + 1 : COTEntry::kLast;
            // The blocks hold 300, 800 and 1300 bytes of 'a', 'b' and 'c'. Every seventh byte is
            // then replaced by the low byte of its position, which breaks up the runs.
            Bytes contents(300 + 500 * i, uint8_t('a' + i));
            for (size_t at = 0; at < contents.size(); at += 7) contents[at] = uint8_t(at);
            blocks[i].number = i;
            blocks[i].data.assign(contents.data(), int32_t(contents.size()));
            blocks[i].pendingWrite = true;
            changed.push_back(&blocks[i]);
        }
        if (writeClusterListToFileTail(archive, changed.data(), uint32_t(changed.size()), nullptr))
            std::fprintf(stderr, "no archive blocks v%d\n", version);
        put("archive_blocks", "v" + std::to_string(version), file.bytes);
    }

    // Lives outside the block below, so the storage attached to it is destroyed before its bytes
    // are written as a seed.
    archive_test::cMemoryFile file;
    {
        cTVArchiveStorage store(nullptr);
        store.attachChannel(&file);
        Bytes material(64);
        for (size_t i = 0; i < material.size(); ++i) material[i] = uint8_t(i * 7 + 1);
        if (store.createStorage(fuzz_seeds::kPassword, material.data(), int32_t(material.size()), 0, nullptr))
            std::fprintf(stderr, "no archive\n");
        iFileSystem& fs = *store.fileSystem;
        fs.createDirectory("\\Folder");
        for (const char* path : {"\\Folder\\A file with a long name.txt", "\\short.txt"}) {
            iFileObject* f = fs.openFileTracked(path, kOpenWrite | kOpenAlways);
            const std::string text = std::string("Tessarine seed ") + path + "\n";
            int32_t written = 0;
            if (f) f->write(text.data(), uint32_t(text.size()), &written);
            if (f) fs.closeFileTracked(f);
        }
        store.closeArchive();
    }
    put("archive_fs", "two-files", file.bytes);
    put("archive_fs", "clusters", archiveWithClusters());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    corpus = argv[1];
    // Comes before the functions that make headers and archives, since those use the registered
    // ciphers.
    fuzz_seeds::registerCiphers();
    currentHeaders();
    legacyHeaders();
    archives();
    return 0;
}
