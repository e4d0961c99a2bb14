#pragma once

#include <cstdint>

// Work that an open file's next read would do under its caller's locks but
// that touches nothing they guard (an archive's cluster decipher and
// inflate): the caller runs it without them, while its other calls go on,
// and hands it back to the file before that read. The storage stays open
// meanwhile; the caller sees to that.
class iDetachedReadWork {
public:
    virtual ~iDetachedReadWork() = default;
    virtual void run() noexcept = 0;
    // Once run, copies the bytes of the read it was made for, from where that
    // read starts; false when it has none for them (the default), and the
    // read is then made under the locks.
    virtual bool copyRead(void* /*buffer*/, uint32_t /*length*/) noexcept { return false; }

protected:
    iDetachedReadWork() = default;
    iDetachedReadWork(const iDetachedReadWork&) = delete;
    iDetachedReadWork& operator=(const iDetachedReadWork&) = delete;
};
