#pragma once

#include <cstddef>
#include <functional>

namespace tessarine {

// Runs work(i) for every i below count on the calling thread and a few
// process-wide helper threads, and returns once every slice has run. Meant
// for jobs cut into independent slices, mostly computing: work must not
// throw, and a slice that waits (for the disk) holds up only its own job.
// The caller takes slices too, so a job never waits for a helper to become free.
void runParallelSlices(size_t count, const std::function<void(size_t)>& work);

// How many threads may run the slices of one job (the caller included);
// 1 on a single-core machine.
size_t parallelSliceLanes();

}  // namespace tessarine
