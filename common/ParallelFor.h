// Runs an indexed loop on several threads: body(i) once for every i in
// [0, n), at most `threads` at a time (each thread takes the next index),
// and returns when every index is done. With threads <= 1, or a single
// index, the loop runs in order on the calling thread.
//
// An exception leaving body(i) stops no other index; when the loop is done,
// the one of the lowest index is thrown again, so the caller sees the same
// error whatever the number of threads.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora {

void parallel_for(std::size_t n, int threads, std::function<void(std::size_t)> const& body);

}  // namespace velmora
