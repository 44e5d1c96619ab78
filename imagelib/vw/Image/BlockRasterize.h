// BlockRasterizeView: evaluates a lazy view in aligned blocks, on demand, and
// keeps the blocks in a cache, so that a view too large (or too slow) to
// evaluate whole is computed one block at a time and only the blocks in use
// stay in memory.
//
//   vw::Cache private_cache(1);   // keeps just the latest block
//   vw::BlockRasterizeView blocks(composite, 4096, 2048, 1, &private_cache);
//
// Blocks tile the view from (0, 0); those on the right and bottom edges are
// cut to the view. A block is made by rasterising the child view over the
// block's region (the child's own rasterize_into when it has one) into an
// ImageView of the block's size; the cache line of a block counts its bytes.
// Memory: the cache's budget plus the blocks that callers hold at the moment
// (one per rasterising thread while a region is copied out).
//
// rasterize_into(dest, x0, y0) makes the blocks that the region touches, on
// up to num_threads threads, and copies their parts into dest. With a null
// cache nothing is kept: each request evaluates the child block by block.
// The child must allow concurrent evaluation of different regions when
// num_threads > 1. Copies of a BlockRasterizeView share the cache lines.
#pragma once

#include <vw/Core/Cache.h>
#include <vw/Core/Exception.h>
#include <vw/Core/Thread.h>
#include <vw/Core/WorkQueue.h>
#include <vw/Image/ImageView.h>

#include <algorithm>
#include <concepts>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vw {

template <class ViewT>
class BlockRasterizeView {
public:
  using pixel_type = typename ViewT::pixel_type;
  using result_type = pixel_type;
  using block_type = ImageView<pixel_type>;

  // block_cols x block_rows blocks (both at least 1), evaluated on up to
  // num_threads threads (at least 1), kept in cache (null: not kept).
  BlockRasterizeView(ViewT const& view, int32 block_cols, int32 block_rows,
                     int num_threads = default_num_threads(), Cache* cache = &vw_system_cache())
      : m_state(std::make_shared<State>(view, block_cols, block_rows, num_threads, cache)) {}

  // The block size as a 2-vector (anything indexable by [0] and [1]).
  template <class Vector2T>
    requires std::convertible_to<decltype(std::declval<Vector2T const&>()[0]), int32>
  BlockRasterizeView(ViewT const& view, Vector2T const& block_size, int num_threads = default_num_threads(),
                     Cache* cache = &vw_system_cache())
      : BlockRasterizeView(view, int32(block_size[0]), int32(block_size[1]), num_threads, cache) {}

  // The same with the cache by reference, as DiskImageView takes it.
  BlockRasterizeView(ViewT const& view, int32 block_cols, int32 block_rows, int num_threads, Cache& cache)
      : BlockRasterizeView(view, block_cols, block_rows, num_threads, &cache) {}
  template <class Vector2T>
    requires std::convertible_to<decltype(std::declval<Vector2T const&>()[0]), int32>
  BlockRasterizeView(ViewT const& view, Vector2T const& block_size, int num_threads, Cache& cache)
      : BlockRasterizeView(view, int32(block_size[0]), int32(block_size[1]), num_threads, &cache) {}

  int32 cols() const { return m_state->view->cols(); }
  int32 rows() const { return m_state->view->rows(); }
  int32 planes() const { return m_state->view->planes(); }
  int32 block_cols() const { return m_state->block_cols; }
  int32 block_rows() const { return m_state->block_rows; }
  int num_threads() const { return m_state->num_threads; }
  ViewT const& child() const { return *m_state->view; }

  // One pixel, through its block (made first when the cache lacks it). Without
  // a cache, straight from the child.
  pixel_type operator()(int32 x, int32 y, int32 p = 0) const {
    if (!m_state->cached) return pixel_type((*m_state->view)(x, y, p));
    const int32 bx = x / m_state->block_cols, by = y / m_state->block_rows;
    std::shared_ptr<block_type> block = *m_state->handle(bx, by);
    return (*block)(x - bx * m_state->block_cols, y - by * m_state->block_rows, p);
  }

  void rasterize_into(ImageView<pixel_type> const& dest, int32 x0, int32 y0) const {
    const State& s = *m_state;
    if (dest.cols() <= 0 || dest.rows() <= 0 || dest.planes() <= 0) return;
    if (x0 < 0 || y0 < 0 || dest.cols() > cols() - x0 || dest.rows() > rows() - y0)
      vw_throw(ArgumentErr, "BlockRasterizeView: region " << dest.cols() << "x" << dest.rows() << " at (" << x0
                                                          << "," << y0 << ") lies outside the view of " << cols()
                                                          << "x" << rows());
    std::vector<std::function<void()>> jobs;
    for (int32 by = y0 / s.block_rows; by * s.block_rows < y0 + dest.rows(); ++by)
      for (int32 bx = x0 / s.block_cols; bx * s.block_cols < x0 + dest.cols(); ++bx)
        jobs.push_back([this, &dest, x0, y0, bx, by] { copy_block(dest, x0, y0, bx, by); });
    run_jobs(jobs, s.num_threads);
  }

private:
  // The blocks' generator: rasterises one region of the shared child view.
  struct BlockGenerator {
    std::shared_ptr<const ViewT> view;
    int32 x0, y0, cols, rows, planes;

    std::size_t size() const {
      return std::size_t(cols) * std::size_t(rows) * std::size_t(planes) * sizeof(pixel_type);
    }
    std::shared_ptr<block_type> generate() const {
      auto block = std::make_shared<block_type>(cols, rows, planes);
      rasterize_region(*view, *block, x0, y0);
      return block;
    }
  };

  struct State {
    State(ViewT const& child, int32 bcols, int32 brows, int threads, Cache* block_cache)
        : view(std::make_shared<const ViewT>(child)),
          block_cols(bcols),
          block_rows(brows),
          num_threads(threads),
          cached(block_cache != nullptr) {
      if (block_cols < 1 || block_rows < 1)
        vw_throw(ArgumentErr, "BlockRasterizeView: block size " << block_cols << "x" << block_rows
                                                                << " must be at least 1x1");
      if (num_threads < 1)
        vw_throw(ArgumentErr, "BlockRasterizeView: needs at least one thread, got " << num_threads);
      blocks_across = (view->cols() + block_cols - 1) / block_cols;
      blocks_down = (view->rows() + block_rows - 1) / block_rows;
      if (!block_cache) return;
      handles.reserve(std::size_t(blocks_across) * std::size_t(blocks_down));
      for (int32 by = 0; by < blocks_down; ++by)
        for (int32 bx = 0; bx < blocks_across; ++bx) {
          BlockGenerator generator{view, bx * block_cols, by * block_rows, 0, 0, view->planes()};
          generator.cols = std::min(block_cols, view->cols() - generator.x0);
          generator.rows = std::min(block_rows, view->rows() - generator.y0);
          handles.push_back(block_cache->insert(generator));
        }
    }
    Cache::Handle<BlockGenerator> const& handle(int32 bx, int32 by) const {
      return handles[std::size_t(by) * std::size_t(blocks_across) + std::size_t(bx)];
    }

    // Shared with the generators, so it lives as long as any cache line does.
    std::shared_ptr<const ViewT> view;
    int32 block_cols, block_rows;
    int num_threads;
    bool cached;
    int32 blocks_across = 0, blocks_down = 0;
    std::vector<Cache::Handle<BlockGenerator>> handles;
  };

  // Copies the part of block (bx, by) that falls into the region at (x0, y0).
  void copy_block(ImageView<pixel_type> const& dest, int32 x0, int32 y0, int32 bx, int32 by) const {
    const State& s = *m_state;
    const int32 bx0 = bx * s.block_cols, by0 = by * s.block_rows;
    const int32 bcols = std::min(s.block_cols, cols() - bx0), brows = std::min(s.block_rows, rows() - by0);
    std::shared_ptr<block_type> block;
    if (s.cached) {
      block = *s.handle(bx, by);
    } else {
      block = std::make_shared<block_type>(bcols, brows, planes());
      rasterize_region(*s.view, *block, bx0, by0);
    }
    const int32 from_x = std::max(x0, bx0), to_x = std::min(x0 + dest.cols(), bx0 + bcols);
    const int32 from_y = std::max(y0, by0), to_y = std::min(y0 + dest.rows(), by0 + brows);
    for (int32 p = 0; p < dest.planes(); ++p)
      for (int32 y = from_y; y < to_y; ++y)
        std::copy(&(*block)(from_x - bx0, y - by0, p), &(*block)(from_x - bx0, y - by0, p) + (to_x - from_x),
                  &dest(from_x - x0, y - y0, p));
  }

  // Runs the jobs on up to num_threads threads; the first failure (in job
  // order) is rethrown once every job has ended.
  static void run_jobs(std::vector<std::function<void()>> const& jobs, int num_threads) {
    if (num_threads <= 1 || jobs.size() <= 1) {
      for (auto const& job : jobs) job();
      return;
    }
    struct JobTask : Task {
      explicit JobTask(std::function<void()> const& f) : job(f) {}
      void operator()() override { job(); }
      std::function<void()> const& job;
    };
    std::vector<std::shared_ptr<JobTask>> tasks;
    {
      FifoWorkQueue queue(std::min<int>(num_threads, int(jobs.size())));
      for (auto const& job : jobs) {
        tasks.push_back(std::make_shared<JobTask>(job));
        queue.add_task(tasks.back());
      }
    }  // the queue's end waits for every task
    for (auto const& task : tasks) task->join();
  }

  std::shared_ptr<const State> m_state;
};

}  // namespace vw
