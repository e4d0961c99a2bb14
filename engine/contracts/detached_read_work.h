#pragma once

// Work that an open file's next read would do under its caller's locks but
// that touches nothing they guard (an archive's cluster decipher and
// inflate): the caller runs it without them, while its other calls go on,
// and hands it back to the file before that read. The storage stays open
// meanwhile; the caller sees to that.
class iDetachedReadWork {
public:
    virtual ~iDetachedReadWork() = default;
    virtual void run() noexcept = 0;

protected:
    iDetachedReadWork() = default;
    iDetachedReadWork(const iDetachedReadWork&) = delete;
    iDetachedReadWork& operator=(const iDetachedReadWork&) = delete;
};
