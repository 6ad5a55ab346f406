// tbb::parallel_for with oneTBB's hand-offs shown to the thread sanitizer.
// oneTBB is not instrumented, so the sanitizer does not see that the caller's
// writes happen before every task, nor that every task ends before
// parallel_for returns; without these two edges each task's accesses look
// like races with the caller's.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace norvel {

// body(const tbb::blocked_range<Index>&) over range, as tbb::parallel_for.
template <typename Index, typename Body>
void parallel_for(const tbb::blocked_range<Index>& range, const Body& body) {
#if defined(__SANITIZE_THREAD__)
  char handoff = 0;
  __tsan_release(&handoff);
  tbb::parallel_for(range, [&](const tbb::blocked_range<Index>& r) {
    __tsan_acquire(&handoff);
    body(r);
    __tsan_release(&handoff);
  });
  __tsan_acquire(&handoff);
#else
  tbb::parallel_for(range, body);
#endif
}

// body(i) for every i in [first, last).
template <typename Index, typename Body>
void parallel_for(Index first, Index last, const Body& body) {
  parallel_for(tbb::blocked_range<Index>(first, last), [&](const tbb::blocked_range<Index>& r) {
    for (Index i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace norvel
