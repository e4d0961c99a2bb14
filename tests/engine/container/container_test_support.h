/*
 * Gives container tests their temporary files, seed bytes and channels, together with expected
 * results worked out by OpenSSL independently of the engine. The sector helpers build on one
 * unpadded cipher run and add the per-sector IV and whitening themselves. The temporary container
 * owns both a file and a channel on it, yet its own read and write open the file separately, so a
 * test can look at or change raw bytes behind the channel. The seed helpers act on one pool shared
 * by the whole process, so seed left by one test is there for the next unless it is drained.
 */
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/registered_library.h"

// Shared pieces of the key-generator and volume tests: a container file, the
// registered cipher library, seed bytes, and OpenSSL as the reference.
namespace container_test {

using Bytes = std::vector<uint8_t>;

// The function-local static is built on the first call and lives until the process ends, so the
// address handed to the registry stays valid while tests run. Later calls pass the same address
// again.
inline void registerCipherLibrary() {
    static CipherCrtLib library;
    cipher_register_library(&library);
}

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// every platform. Each byte is the low eight bits of one 32-bit output.
inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Enough seed bytes for count new master keys.
inline void addSeed(unsigned count, uint32_t seed = 7) {
    // Each key is given 128 bytes, so a count of 3 adds 384 bytes. Repeated calls with the same
    // seed add the same bytes again.
    const Bytes bytes = randomBytes(128 * count, seed);
    seed_pool_add(bytes.data(), uint32_t(bytes.size()));
}

inline void drainSeedPool() {
    Bytes sink(seed_pool_available());
    // An empty pool is skipped, so no take of zero bytes is made.
    if (!sink.empty()) seed_pool_take(sink.data(), uint32_t(sink.size()));
}

// One OpenSSL cipher run without padding.
inline Bytes openssl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for the extra block that an update may write beyond the input
    // length.
    Bytes out(in.size() + 32);
    int length = 0, tail = 0;
    // The chain stops at the first step that fails, including a cipher or context that could not
    // be made. With padding off, a block mode refuses input that is not a whole number of blocks
    // in its final step.
    const bool ok = cipher && ctx &&
                    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr) &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                    EVP_CipherUpdate(ctx, out.data(), &length, in.data(), int(in.size())) &&
                    EVP_CipherFinal_ex(ctx, out.data() + length, &tail);
    // Both free functions accept null, and they run before the throw so that a failed run releases
    // its objects too.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + name);
    out.resize(size_t(length + tail));
    return out;
}

inline Bytes digest(const char* name, const uint8_t* data, size_t n) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (!EVP_Digest(data, n, out.data(), &length, EVP_get_digestbyname(name), nullptr))
        throw std::runtime_error("OpenSSL digest failed");
    // The buffer starts at the largest digest size and is cut to what was written, 32 bytes for
    // SHA256.
    out.resize(length);
    return out;
}

inline Bytes doubleSha256(const uint8_t* data, size_t n) {
    const Bytes once = digest("SHA256", data, n);
    // The second pass hashes the 32 raw bytes of the first digest, not a hex text of it.
    return digest("SHA256", once.data(), once.size());
}

// Shifting keeps the result independent of the host's byte order: 0x1234 gives 34 12 followed by
// six zero bytes.
inline Bytes littleEndian64(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
    return out;
}

// AES-256-XTS of whole 512-byte sectors, the tweak of the first being tweak.
inline Bytes xtsSectors(const Bytes& key64, uint64_t tweak, const Bytes& data, bool encrypt) {
    Bytes out;
    // The data length must be a multiple of 512, because each slice takes a full sector. With
    // tweak 5 and 1024 bytes, the two sectors use tweaks 5 and 6.
    for (size_t done = 0; done < data.size(); done += 512, ++tweak) {
        Bytes iv = littleEndian64(tweak);
        // XTS takes a 16-byte IV; the tweak fills the low eight bytes and the rest are zero.
        iv.resize(16, 0);
        const Bytes part =
            openssl("AES-256-XTS", key64, iv, Bytes(data.begin() + done, data.begin() + done + 512), encrypt);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// One 512-byte sector in the container CBC scheme with AES-256: the sector
// table W whitens the data and, with the sector value v, makes the IV.
inline Bytes cbcSector(const Bytes& key32, const Bytes& table, uint64_t v, const Bytes& data, bool encrypt) {
    uint64_t w = 0;
    // The table is read as 64 little-endian words of 8 bytes, so it must hold at least 512 bytes.
    // For v = 65 the word is number 1, at bytes 8 to 15.
    for (int i = 0; i < 8; ++i) w |= uint64_t(table[(v % 64) * 8 + i]) << (8 * i);
    Bytes iv = littleEndian64(v ^ w);
    const Bytes half = iv;
    // The 8-byte value is repeated to fill the 16-byte CBC IV.
    iv.insert(iv.end(), half.begin(), half.end());
    // Whitening comes before the cipher when encrypting and after it when decrypting, so the two
    // directions undo each other.
    if (encrypt) {
        Bytes whitened = data;
        for (size_t i = 0; i < whitened.size(); ++i) whitened[i] ^= table[i];
        return openssl("AES-256-CBC", key32, iv, whitened, true);
    }
    Bytes plain = openssl("AES-256-CBC", key32, iv, data, false);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= table[i];
    return plain;
}

// Passes everything to another channel and counts the opens: each key
// generator's probe opens the channel once.
class CountingChannel : public iChannel {
public:
    // The wrapped channel is borrowed, so it must outlive this object.
    explicit CountingChannel(iChannel* inner) : inner_(inner) {}
    int64_t setPosition(int64_t offset, int mode) override { return inner_->setPosition(offset, mode); }
    int64_t readBytesAt(void* buffer, uint64_t length, uint64_t offset) override {
        // The reader is counted before the inner read starts and removed after it returns, so
        // overlapping reads see each other.
        const int now = ++readers_;
        // Raises the recorded maximum without a lock. A failed exchange reloads most: if now is 3
        // and another thread has just stored 4, the loop ends and 4 stays.
        for (int most = mostReadersAtOnce.load(); now > most && !mostReadersAtOnce.compare_exchange_weak(most, now);) {
        }
        const int64_t got = inner_->readBytesAt(buffer, length, offset);
        --readers_;
        return got;
    }
    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override {
        return inner_->writeBytesAt(buffer, length, offset);
    }
    int64_t readBytes(void* buffer, uint64_t length) override { return inner_->readBytes(buffer, length); }
    int64_t writeBytes(const void* buffer, uint64_t length) override { return inner_->writeBytes(buffer, length); }
    int sync() override { return inner_->sync(); }
    bool open(int mode) override {
        // Counted before the result is known, so a failed open counts as well.
        ++opens;
        return inner_->open(mode);
    }
    int close() override { return inner_->close(); }
    int64_t getSize() override { return inner_->getSize(); }
    int64_t truncate(uint64_t size) override { return inner_->truncate(size); }
    int deleteFile() override { return inner_->deleteFile(); }

    int opens = 0;
    // The most positioned reads that ran at one time.
    std::atomic<int> mostReadersAtOnce{0};

private:
    iChannel* inner_;
    std::atomic<int> readers_{0};
};

// A container file of a given size with a channel that reopens it by path.
class TempContainer {
public:
    explicit TempContainer(uint64_t size) {
        // A TMPDIR that is unset or empty falls back to /tmp.
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-volume-XXXXXX";
        // The six X characters are replaced in place, so path_ holds the real file name from here
        // on.
        const int fd = mkstemp(path_.data());
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) throw std::runtime_error("temporary container");
        channel_ = std::make_unique<cFileChannel>(fd, false, true, path_.c_str());
    }
    ~TempContainer() {
        // The channel goes first, so it never outlives the path it was given.
        channel_.reset();
        unlink(path_.c_str());
    }
    cFileChannel* channel() const { return channel_.get(); }
    const std::string& path() const { return path_; }

    Bytes read(uint64_t offset, size_t n) const {
        Bytes out(n);
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        // A failed open needs no check of its own: pread on descriptor -1 returns -1, which cannot
        // equal the wanted count.
        const ssize_t got = pread(fd, out.data(), n, off_t(offset));
        ::close(fd);
        if (got != ssize_t(n)) throw std::runtime_error("short read");
        return out;
    }
    void write(uint64_t offset, const Bytes& bytes) const {
        // Opened without O_TRUNC, so bytes outside the written range keep their values.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
        ::close(fd);
        if (put != ssize_t(bytes.size())) throw std::runtime_error("short write");
    }
    // Works by path while the channel stays as it is. Growing adds zero bytes and shrinking drops
    // the tail.
    void resize(uint64_t size) const {
        if (truncate(path_.c_str(), off_t(size)) != 0) throw std::runtime_error("truncate");
    }

private:
    std::string path_;
    std::unique_ptr<cFileChannel> channel_;
};

}  // namespace container_test
