#pragma once

// The heap a piece of work holds at its peak, counted by this program's own
// malloc, calloc and free while counting is on. Include from exactly one
// source of a benchmark program: it defines those functions. Under the
// sanitizers, which bring allocation functions of their own, nothing is
// counted and kHeapPeakCounted is false.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define TESSARINE_BENCH_COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARINE_BENCH_COUNTS_HEAP 0
#endif
#endif
#ifndef TESSARINE_BENCH_COUNTS_HEAP
#define TESSARINE_BENCH_COUNTS_HEAP 1
#endif

inline constexpr bool kHeapPeakCounted = TESSARINE_BENCH_COUNTS_HEAP != 0;

#if TESSARINE_BENCH_COUNTS_HEAP
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* pointer);

namespace heap_peak_detail {

inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void countAllocation(void* pointer) {
    if (pointer == nullptr || !counting) return;
    const int64_t now = live += static_cast<int64_t>(malloc_usable_size(pointer));
    for (int64_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
}

}  // namespace heap_peak_detail

extern "C" void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    heap_peak_detail::countAllocation(pointer);
    return pointer;
}
extern "C" void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    heap_peak_detail::countAllocation(pointer);
    return pointer;
}
extern "C" void free(void* pointer) {
    if (pointer != nullptr && heap_peak_detail::counting)
        heap_peak_detail::live -= static_cast<int64_t>(malloc_usable_size(pointer));
    __libc_free(pointer);
}
#endif

// The most heap, in KiB, that `work` held at once (0 where nothing is counted).
inline uint64_t heapPeakKib(const std::function<void()>& work) {
#if TESSARINE_BENCH_COUNTS_HEAP
    heap_peak_detail::live = 0;
    heap_peak_detail::peak = 0;
    heap_peak_detail::counting = true;
    work();
    heap_peak_detail::counting = false;
    return static_cast<uint64_t>(heap_peak_detail::peak.load()) / 1024;
#else
    work();
    return 0;
#endif
}
