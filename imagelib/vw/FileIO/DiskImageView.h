// DiskImageView<P>: an image file seen as a view of pixel type P, read on
// demand through a block cache (the process-wide one unless told otherwise).
//
// The file is cut into full-width bands of about 2 MiB (at least the
// reader's own strip or tile height); each band is a cache line, read and
// converted to P the first time a pixel or region in it is asked for, and
// dropped when the cache needs room. Copies share the file and the bands.
// Reads of the one file are serialised, so a view may be used from several
// threads.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vw/Core/Cache.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/Image/ImageView.h>

namespace vw {

template <class PixelT>
class DiskImageView {
  struct Source {
    std::shared_ptr<DiskImageResource> resource;
    std::mutex mutex;  // one read of the file at a time
  };
  struct BandGenerator {
    std::shared_ptr<Source> source;
    int32 y0, rows;
    std::size_t size() const { return std::size_t(source->resource->cols()) * std::size_t(rows) * sizeof(PixelT); }
    std::shared_ptr<ImageView<PixelT>> generate() const {
      auto band = std::make_shared<ImageView<PixelT>>(source->resource->cols(), rows);
      std::lock_guard<std::mutex> lock(source->mutex);
      source->resource->read(ImageBuffer(*band), BBox2i(0, y0, band->cols(), rows));
      return band;
    }
  };
  using Handle = Cache::Handle<BandGenerator>;

public:
  using pixel_type = PixelT;

  // Opens the file with the reader of its extension.
  explicit DiskImageView(std::string const& filename, Cache& cache = vw_system_cache())
      : DiskImageView(std::shared_ptr<DiskImageResource>(DiskImageResource::open(filename)), cache) {}
  explicit DiskImageView(std::shared_ptr<DiskImageResource> resource, Cache& cache = vw_system_cache()) {
    if (!resource) vw_throw(NullPtrErr, "DiskImageView: no image resource");
    auto source = std::make_shared<Source>();
    source->resource = std::move(resource);
    m_state = std::make_shared<State>();
    m_state->source = source;
    const int32 cols = source->resource->cols(), rows = source->resource->rows();
    const int32 block = std::max(1, source->resource->block_size().y());
    const std::size_t row_bytes = std::max<std::size_t>(1, std::size_t(cols) * sizeof(PixelT));
    int32 band = int32(std::max<std::size_t>(1, (std::size_t(2) << 20) / row_bytes));
    band = std::max(block, band / block * block);
    m_state->band_rows = std::max(1, std::min(band, rows));
    for (int32 y = 0; y < rows; y += m_state->band_rows)
      m_state->bands.push_back(cache.insert(BandGenerator{source, y, std::min(m_state->band_rows, rows - y)}));
  }

  int32 cols() const { return m_state->source->resource->cols(); }
  int32 rows() const { return m_state->source->resource->rows(); }
  int32 planes() const { return 1; }

  PixelT operator()(int32 x, int32 y, int32 p = 0) const {
    (void)p;
    const int32 b = y / m_state->band_rows;
    std::shared_ptr<ImageView<PixelT>> band = *m_state->bands[std::size_t(b)];
    return (*band)(x, y - b * m_state->band_rows);
  }

  // Copies the region [x0, x0 + cols) x [y0, y0 + rows) of dest's size, which
  // must lie inside the image (wrap the view in an edge extension to read
  // beyond it).
  void rasterize_into(ImageView<PixelT> const& dest, int32 x0, int32 y0) const {
    if (x0 < 0 || y0 < 0 || x0 + dest.cols() > cols() || y0 + dest.rows() > rows())
      vw_throw(ArgumentErr, "DiskImageView of " << filename() << ": region (" << x0 << "," << y0 << ") "
                                                << dest.cols() << "x" << dest.rows() << " lies outside the image");
    const int32 h = m_state->band_rows;
    for (int32 y = y0; y < y0 + dest.rows();) {
      const int32 b = y / h;
      std::shared_ptr<ImageView<PixelT>> band = *m_state->bands[std::size_t(b)];
      const int32 end = std::min(y0 + dest.rows(), (b + 1) * h);
      for (; y < end; ++y) std::copy_n(&(*band)(x0, y - b * h), dest.cols(), &dest(0, y - y0));
    }
  }

  std::string const& filename() const { return m_state->source->resource->filename(); }
  std::shared_ptr<DiskImageResource> const& resource() const { return m_state->source->resource; }
  // Rows per cached band.
  int32 band_rows() const { return m_state->band_rows; }

private:
  struct State {
    std::shared_ptr<Source> source;
    int32 band_rows = 1;
    std::vector<Handle> bands;
  };
  std::shared_ptr<State> m_state;
};

}  // namespace vw
