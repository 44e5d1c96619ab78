// Depth-first quadtree tile writer with 2x2 box-averaged parents.
#include <vw/Mosaic/QuadTreeGenerator.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <vw/Core/Exception.h>
#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/Manipulation.h>

namespace vw::mosaic {

namespace {

// Smallest K with side << K >= n (K >= 0).
int32 levels_for(int32 n, int32 side) {
  // Counts up from zero, shifting in 64 bits, until the side covers n; for example n = 1000 and
  // side = 256 gives 256, 512, then 1024, so 2, and any n up to side gives 0.
  int32 k = 0;
  while (int64(side) << k < int64(n)) ++k;
  return k;
}

int64 ceil_div(int64 a, int64 b) { return (a + b - 1) / b; }

}  // namespace

QuadTreeGenerator::QuadTreeGenerator(std::string tree_name, ImageViewRef<pixel_type> source)
    : m_name(std::move(tree_name)), m_source(std::move(source)), m_path_func(&simple_image_path) {}

void QuadTreeGenerator::set_tile_size(int32 size) {
  // The parent tile is built from four half-size quadrants, so an odd size would leave its last
  // row and column unwritten.
  if (size < 2 || size % 2) vw_throw(ArgumentErr, "QuadTreeGenerator: tile size " << size << " is not even and positive");
  m_tile_size = size;
}

int32 QuadTreeGenerator::get_tree_levels() const {
  return levels_for(std::max(m_source.cols(), m_source.rows()), m_tile_size);
}

std::string QuadTreeGenerator::tiered_path(std::string const& root, std::string const& name, int chunk) {
  const std::string full = "r" + name;
  std::string path = root;
  // Takes full chunks while more text follows them; for example name "0123" with chunk 3 gives
  // root/r01/r0123. A chunk of zero or less adds no folders.
  for (std::size_t start = 0; chunk > 0 && start + std::size_t(chunk) < full.size(); start += std::size_t(chunk))
    path += "/" + full.substr(start, std::size_t(chunk));
  return path + "/" + full;
}

std::string QuadTreeGenerator::tiered_image_path(QuadTreeGenerator const& gen, std::string const& name) {
  return tiered_path(gen.get_name(), name, 3);
}

std::string QuadTreeGenerator::simple_image_path(QuadTreeGenerator const& gen, std::string const& name) {
  return gen.get_name() + "/r" + name;
}

void QuadTreeGenerator::generate(ProgressCallback const& progress) {
  // An empty source writes no tiles but still reports completion.
  if (m_source.cols() <= 0 || m_source.rows() <= 0) {
    progress.report_finished();
    return;
  }
  const int32 levels = get_tree_levels();
  // Counts the finest-level tiles that meet the image, the ones make_tile counts as it goes; for
  // example 1000 x 600 with 256-pixel tiles gives 4 * 3 = 12.
  const int64 total = ceil_div(m_source.cols(), m_tile_size) * ceil_div(m_source.rows(), m_tile_size);
  int64 done = 0;
  ImageView<pixel_type> root;
  std::string name;
  progress.report_progress(0);
  make_tile(root, name, 0, 0, 0, levels, progress, done, total);
  progress.report_finished();
}

bool QuadTreeGenerator::make_tile(ImageView<pixel_type>& tile, std::string& name, int32 level, int32 x, int32 y,
                                  int32 levels, ProgressCallback const& progress, int64& leaves_done,
                                  int64 leaves_total) {
  // The tile's area in full-resolution pixels.
  const int64 span = int64(m_tile_size) << (levels - level);
  // A tile whose top-left corner lies outside the image is skipped; returning false tells the
  // parent to treat it as transparent.
  if (x * span >= m_source.cols() || y * span >= m_source.rows()) return false;

  if (level == levels) {
    progress.abort_if_requested();
    tile.set_size(m_tile_size, m_tile_size);
    // Zeroing first leaves default pixels past the image edge in edge tiles.
    fill(tile, pixel_type());
    const int32 x0 = x * m_tile_size, y0 = y * m_tile_size;
    // For example, with 1000 columns and x = 3, x0 = 768 and w = min(256, 232) = 232.
    const int32 w = std::min(m_tile_size, m_source.cols() - x0), h = std::min(m_tile_size, m_source.rows() - y0);
    ImageView<pixel_type> part(w, h);
    rasterize_region(m_source, part, x0, y0);
    // Copies row by row because the part is narrower than the tile.
    for (int32 j = 0; j < h; ++j) std::copy_n(&part(0, j), w, &tile(0, j));
    ++leaves_done;
    progress.report_progress(double(leaves_done) / double(leaves_total));
  } else {
    ImageView<pixel_type> children[4];
    for (int q = 0; q < 4; ++q) {
      // Bit 0 of q is the x offset and bit 1 the y offset; the digit is pushed and popped so one
      // string serves as the path for the whole recursion.
      name.push_back(char('0' + q));
      if (!make_tile(children[q], name, level + 1, 2 * x + (q & 1), 2 * y + (q >> 1), levels, progress, leaves_done,
                     leaves_total))
        children[q] = ImageView<pixel_type>();
      name.pop_back();
    }
    reduce_children(children, tile, m_tile_size);
  }
  // Children are written before their parent, so the root tile is written last.
  write_tile(tile, name, level, x, y, levels);
  return true;
}

void QuadTreeGenerator::write_tile(ImageView<pixel_type> const& tile, std::string const& name, int32 level, int32 x,
                                   int32 y, int32 levels) const {
  const std::string path = m_path_func(*this, name) + "." + m_file_type;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) vw_throw(IOErr, "Failed to create the tile folder " << folder.string() << ": " << ec.message());
  }
  ImageView<pixel_type> out = tile;
  if (m_crop_images) {
    // The image's extent at this level, rounded up.
    const int64 shift = levels - level;
    // For example, 1000 columns, two levels below the root and level 1 give lw = 500; at x = 1
    // this leaves w = 500 - 256 = 244.
    const int64 lw = ceil_div(m_source.cols(), int64(1) << shift), lh = ceil_div(m_source.rows(), int64(1) << shift);
    const int32 w = int32(std::min<int64>(m_tile_size, lw - int64(x) * m_tile_size));
    const int32 h = int32(std::min<int64>(m_tile_size, lh - int64(y) * m_tile_size));
    if (w < m_tile_size || h < m_tile_size) out = crop(tile, 0, 0, w, h);
  }
  if (m_file_type == "jpg" || m_file_type == "jpeg") {
    // JPEG goes through an explicit resource so the quality can be set; other types take
    // write_image's defaults.
    DiskImageResourceJPEG r(path, image_format_of<pixel_type>(out.cols(), out.rows()), jpeg_quality);
    write_image(r, out);
  } else {
    write_image(path, out);
  }
}

void reduce_children(ImageView<PixelRGBA<uint8>> const children[4], ImageView<PixelRGBA<uint8>>& parent,
                     int32 tile_size) {
  parent.set_size(tile_size, tile_size);
  const int32 half = tile_size / 2;
  for (int q = 0; q < 4; ++q) {
    const int32 ox = (q & 1) * half, oy = (q >> 1) * half;
    ImageView<PixelRGBA<uint8>> const& c = children[q];
    if (!c.is_valid_image()) {
      // A missing child fills its quadrant with default-constructed pixels.
      for (int32 j = 0; j < half; ++j) std::fill_n(&parent(ox, oy + j), half, PixelRGBA<uint8>());
      continue;
    }
    for (int32 j = 0; j < half; ++j) {
      const uint8* a = reinterpret_cast<const uint8*>(&c(0, 2 * j));
      const uint8* b = reinterpret_cast<const uint8*>(&c(0, 2 * j + 1));
      uint8* out = reinterpret_cast<uint8*>(&parent(ox, oy + j));
      // Byte k of the output row: channel k % 4 of pixel k / 4.
      for (int32 k = 0; k < 4 * half; ++k) {
        // Each output pixel covers two source pixels, 8 bytes, so s is channel k & 3 of source
        // pixel 2 * (k >> 2); for example k = 5 gives s = 9, and s + 4 is the same channel of the
        // next pixel.
        const int32 s = (k >> 2) * 8 + (k & 3);
        // Adding 2 before the shift rounds to the nearest value; for example 1 + 2 + 2 + 2 = 7
        // gives 9 >> 2 = 2.
        out[k] = uint8((unsigned(a[s]) + a[s + 4] + b[s] + b[s + 4] + 2) >> 2);
      }
    }
  }
}

}  // namespace vw::mosaic
