#pragma once

// The crypto test executable is linked with --wrap=malloc. While one of these
// lives, the next `count` mallocs that the project's own code makes on this
// thread answer null, as on an exhausted heap.
class FailingMallocs {
public:
    explicit FailingMallocs(int count);
    ~FailingMallocs();
    FailingMallocs(const FailingMallocs&) = delete;
    FailingMallocs& operator=(const FailingMallocs&) = delete;
};
