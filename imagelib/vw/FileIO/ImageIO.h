// Whole-image reading and writing.
//
// read_image(image, file): the whole file into a NEW buffer of the view's
// pixel type (views that shared the old buffer keep their pixels), converted
// and rescaled (uint8 255 = float 1.0). A buffer that cannot be allocated
// throws IOErr "Not enough memory for the WxH pixels of FILE (N MiB)".
// write_image(file, view[, progress]): creates the file with the writer of
// its extension and the view's layout, writes it in bands of a few MiB (a
// lazy view is rasterised band by band, never whole) and finishes it; a
// failure throws and leaves any earlier file of that name untouched. Progress
// is reported per band, and a requested abort throws vw::Aborted between
// bands (the unfinished file is removed).
#pragma once

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/Image/ImageView.h>

namespace vw {

template <class PixelT>
void read_image(ImageView<PixelT>& image, DiskImageResource const& resource) {
  ImageView<PixelT> fresh;
  try {
    fresh.set_size(resource.cols(), resource.rows(), 1);
  } catch (std::bad_alloc const&) {
    vw_throw(IOErr, "Not enough memory for the " << resource.cols() << "x" << resource.rows() << " pixels of "
                                                  << resource.filename() << " ("
                                                  << (uint64(resource.cols()) * uint64(resource.rows()) * sizeof(PixelT) >> 20)
                                                  << " MiB)");
  }
  resource.read(ImageBuffer(fresh), BBox2i(0, 0, resource.cols(), resource.rows()));
  image = fresh;
}

template <class PixelT>
void read_image(ImageView<PixelT>& image, std::string const& filename) {
  std::unique_ptr<DiskImageResource> r = DiskImageResource::open(filename);
  read_image(image, *r);
}

// Writes a view into a resource created for it (same size), band by band.
template <ImageViewType ViewT>
void write_image(DiskImageResource& resource, ViewT const& view,
                 ProgressCallback const& progress = ProgressCallback::dummy_instance()) {
  using P = typename ViewT::pixel_type;
  const int32 cols = view.cols(), rows = view.rows();
  if (cols != resource.cols() || rows != resource.rows())
    vw_throw(ArgumentErr, "Writing " << resource.filename() << ": image of " << cols << "x" << rows
                                     << " for a file of " << resource.cols() << "x" << resource.rows());
  const int32 band = int32(std::clamp<int64>(int64(4 << 20) / std::max<int64>(1, int64(cols) * int64(sizeof(P))), 1,
                                             std::max(rows, 1)));
  ImageView<P> buf;
  for (int32 y = 0; y < rows; y += band) {
    progress.report_progress(double(y) / rows);
    progress.abort_if_requested();
    const int32 h = std::min(band, rows - y);
    if constexpr (std::is_same_v<ViewT, ImageView<P>>) {
      ImageBuffer rowsbuf = ImageBuffer(view).cropped(0, y, cols, h);
      rowsbuf.format.planes = 1;
      resource.write(rowsbuf, BBox2i(0, y, cols, h));
    } else {
      buf.set_size(cols, h);
      rasterize_region(view, buf, 0, y);
      resource.write(ImageBuffer(buf), BBox2i(0, y, cols, h));
    }
  }
  resource.flush();
  progress.report_finished();
}

template <ImageViewType ViewT>
void write_image(std::string const& filename, ViewT const& view,
                 ProgressCallback const& progress = ProgressCallback::dummy_instance()) {
  using P = typename ViewT::pixel_type;
  std::unique_ptr<DiskImageResource> r =
      DiskImageResource::create(filename, image_format_of<P>(view.cols(), view.rows()));
  write_image(*r, view, progress);
}

}  // namespace vw
