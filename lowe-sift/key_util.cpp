// SIFT keypoint detector (difference-of-Gaussian extrema, Lowe 2004); see
// key_util.h for the toolkit's conventions.
//
// Floating point: every quantity is single precision unless a comment says
// double. The fast loops below (convolutions, gradients) are arranged so that
// each output value sees exactly the same sequence of float operations as the
// plain one-pixel-at-a-time form; they only run many outputs side by side.

#include "lowe-sift/key_util.h"

#include "common/AbortHandler.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// State of the calling thread's run

namespace {

constexpr float PI = 3.14159265358979323846f;
constexpr float TWO_PI = 6.2831855f;  // 2 * PI as a float

// Ends the process through the program's abort handler.
[[noreturn]] void lowe_abort() { global::abort_handler(); }

// Pools 0 .. 2; pool 0 is unused.
constexpr int NumPools = 3;
// Newest block of each pool; the first word of a block links to the older one.
thread_local char* PoolBase[NumPools] = {nullptr, nullptr, nullptr};
// Free bytes left in the newest block of each pool.
thread_local int PoolRemain[NumPools] = {0, 0, 0};
// Room for the link word, kept at 16 bytes so carved pieces stay 16-byte aligned.
constexpr int PoolHeader = 16;

// Pages for the images. A run on a 1000-pixel-wide picture works through
// some 80 MB of images: as fresh 4 KiB pages that is about 20000 page
// faults, and with a run on every core the faults and the heap's growth
// queue on the process's address-space lock, so that the first picture of
// each thread took two to three times as long as the next. Large blocks are
// carved instead from one address range the thread reserves once (without
// access, so it is no commitment of memory) and opens in steps as its runs
// need more; the kernel is asked to back it with 2 MiB pages. A run starts
// at its bottom again and finds the pages its thread touched before. The
// pages stay with the thread until it ends or calls ReleaseDetectorStorage():
// as much as its largest run needed. Where the range cannot be reserved or
// opened further, blocks come from malloc as before.
constexpr size_t HugePage = size_t(2) << 20;

struct ImagePages {
  static constexpr size_t Reserve = size_t(1) << 30;      // address space
  static constexpr size_t OpenStep = size_t(32) << 20;    // opened for use at a time
  static constexpr size_t LargeBlock = size_t(64) << 10;  // smaller blocks come from malloc
  char* base = nullptr;
  size_t used = 0;
  size_t open = 0;  // bytes from base that may be used
  bool refused = false;

  void* carve(size_t bytes) {
    if (base == nullptr && !refused) {
      void* range = mmap(nullptr, Reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (range == MAP_FAILED) {
        refused = true;
      } else {
        base = static_cast<char*>(range);
        madvise(base, Reserve, MADV_HUGEPAGE);  // only advice: small pages serve as well
      }
    }
    bytes = (bytes + 63) & ~size_t(63);
    if (base == nullptr || bytes > Reserve - used) return nullptr;
    if (used + bytes > open) {
      const size_t wanted = std::min(Reserve, (used + bytes + OpenStep - 1) / OpenStep * OpenStep);
      if (mprotect(base, wanted, PROT_READ | PROT_WRITE) != 0) return nullptr;
      open = wanted;
    }
    void* piece = base + used;
    used += bytes;
    return piece;
  }
  bool owns(const void* p) const {
    return base != nullptr && p >= base && p < static_cast<const void*>(base + Reserve);
  }
  void release() {
    if (base != nullptr) munmap(base, Reserve);
    base = nullptr;
    used = 0;
    open = 0;
    refused = false;
  }
  ~ImagePages() { release(); }
};
thread_local ImagePages Pages;

// The quadratic fit's work space.
thread_local float FitMatrix[3][3];

// Reused buffers of the blur: one padded row for the horizontal pass, one
// image for the intermediate result (in 2 MiB pages, as the pool's images).
// Kept from run to run like the image pages.
struct Scratch {
  float* data = nullptr;
  size_t bytes = 0;  // allocated
  bool mapped = false;

  float* reserve(size_t n) {
    if (n * sizeof(float) > bytes) {
      release();
      const size_t wanted = n * sizeof(float);
      if (wanted >= ImagePages::LargeBlock) {
        const size_t length = (wanted + HugePage - 1) / HugePage * HugePage;
        void* range = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (range != MAP_FAILED) {
          madvise(range, length, MADV_HUGEPAGE);
          data = static_cast<float*>(range);
          bytes = length;
          mapped = true;
        }
      }
      if (data == nullptr) {
        data = static_cast<float*>(std::malloc(wanted));
        bytes = wanted;
      }
      if (data == nullptr) {
        std::fputs("ERROR: Ran out of memory.\n", stderr);
        std::fflush(stderr);
        lowe_abort();
      }
    }
    return data;
  }
  void release() {
    if (mapped)
      munmap(data, bytes);
    else
      std::free(data);
    data = nullptr;
    bytes = 0;
    mapped = false;
  }
  ~Scratch() { release(); }
};
thread_local Scratch RowScratch;
thread_local Scratch ImageScratch;

}  // namespace

// ---------------------------------------------------------------------------
// Pools

void* MallocPool(int size, int pool) {
  VELMORA_ASSERT(pool > 0 && pool < NumPools);
  VELMORA_ASSERT(size >= 0);
  size = (size + 7) & ~7;
  if (size > PoolRemain[pool] || PoolBase[pool] == nullptr) {
    const size_t usable = size < PoolBlockSize ? PoolBlockSize - PoolHeader : size_t(size);
    char* block = nullptr;
    if (usable >= ImagePages::LargeBlock) block = static_cast<char*>(Pages.carve(usable + PoolHeader));
    if (block == nullptr) block = static_cast<char*>(std::malloc(usable + PoolHeader));
    if (block == nullptr) {
      std::fputs("ERROR: Ran out of memory.\n", stderr);
      std::fflush(stderr);
      lowe_abort();
    }
    *reinterpret_cast<char**>(block) = PoolBase[pool];
    PoolBase[pool] = block;
    PoolRemain[pool] = int(usable);
  }
  // Carve from the top of the free space downwards.
  PoolRemain[pool] -= size;
  return PoolBase[pool] + PoolHeader + PoolRemain[pool];
}

void FreeStoragePool(int pool) {
  VELMORA_ASSERT(pool > 0 && pool < NumPools);
  char* block = PoolBase[pool];
  while (block != nullptr) {
    char* older = *reinterpret_cast<char**>(block);
    if (!Pages.owns(block)) std::free(block);
    block = older;
  }
  PoolBase[pool] = nullptr;
  PoolRemain[pool] = 0;
  // Every pool empty: the image pages are free for the next run.
  bool empty = true;
  for (int p = 1; p < NumPools; ++p) empty = empty && PoolBase[p] == nullptr;
  if (empty) Pages.used = 0;
}

void ReleaseDetectorStorage() {
  // Pools a run left behind (it ended by an exception) go first: their
  // blocks may lie in the pages.
  FreeStoragePool(IMAGE_POOL);
  FreeStoragePool(KEY_POOL);
  Pages.release();
  RowScratch.release();
  ImageScratch.release();
}

// ---------------------------------------------------------------------------
// Images

float** AllocMatrix(int rows, int cols, int pool) {
  float** row_ptrs = static_cast<float**>(MallocPool(rows * int(sizeof(float*)), pool));
  float* pixels = static_cast<float*>(
      MallocPool(int(size_t(rows) * size_t(cols) * sizeof(float)), pool));
  for (int r = 0; r < rows; ++r) row_ptrs[r] = pixels + size_t(r) * size_t(cols);
  return row_ptrs;
}

LoweImage CreateLoweImage(int rows, int cols, int pool) {
  LoweImage image = static_cast<LoweImage>(MallocPool(int(sizeof(LoweImageSt)), pool));
  image->rows = rows;
  image->cols = cols;
  image->row_ptrs = AllocMatrix(rows, cols, pool);
  return image;
}

LoweImage CopyLoweImage(LoweImage image, int pool) {
  LoweImage copy = CreateLoweImage(image->rows, image->cols, pool);
  for (int r = 0; r < image->rows; ++r)
    std::memcpy(copy->row_ptrs[r], image->row_ptrs[r], size_t(image->cols) * sizeof(float));
  return copy;
}

LoweImage HalfLoweImageSize(LoweImage image) {
  const int rows = image->rows / 2;
  const int cols = image->cols / 2;
  LoweImage half = CreateLoweImage(rows, cols, IMAGE_POOL);
  for (int r = 0; r < rows; ++r) {
    const float* src = image->row_ptrs[2 * r];
    float* dst = half->row_ptrs[r];
    for (int c = 0; c < cols; ++c) dst[c] = src[2 * c];
  }
  return half;
}

LoweImage DoubleSize(LoweImage image) {
  const int rows = image->rows;
  const int cols = image->cols;
  LoweImage big = CreateLoweImage(2 * rows - 2, 2 * cols - 2, IMAGE_POOL);
  for (int r = 0; r < rows - 1; ++r) {
    const float* s0 = image->row_ptrs[r];
    const float* s1 = image->row_ptrs[r + 1];
    float* d0 = big->row_ptrs[2 * r];
    float* d1 = big->row_ptrs[2 * r + 1];
    for (int c = 0; c < cols - 1; ++c) {
      d0[2 * c] = s0[c];
      d1[2 * c] = (s0[c] + s1[c]) * 0.5f;
      d0[2 * c + 1] = (s0[c] + s0[c + 1]) * 0.5f;
      d1[2 * c + 1] = (s0[c] + s0[c + 1] + s1[c] + s1[c + 1]) * 0.25f;
    }
  }
  return big;
}

void SubtractLoweImage(LoweImage a, LoweImage b) {
  for (int r = 0; r < a->rows; ++r) {
    float* __restrict pa = a->row_ptrs[r];
    const float* __restrict pb = b->row_ptrs[r];
    for (int c = 0; c < a->cols; ++c) pa[c] -= pb[c];
  }
}

void GradOriLoweImages(LoweImage image, LoweImage grad, LoweImage ori) {
  const int rows = image->rows;
  const int cols = image->cols;
  std::vector<float> dx(static_cast<size_t>(cols)), dy(static_cast<size_t>(cols));
  for (int r = 0; r < rows; ++r) {
    const float* row = image->row_ptrs[r];
    // y points up, towards row 0.
    if (r == 0) {
      const float* below = image->row_ptrs[1];
      for (int c = 0; c < cols; ++c) dy[c] = 2.0f * (row[c] - below[c]);
    } else if (r == rows - 1) {
      const float* above = image->row_ptrs[rows - 2];
      for (int c = 0; c < cols; ++c) dy[c] = 2.0f * (above[c] - row[c]);
    } else {
      const float* above = image->row_ptrs[r - 1];
      const float* below = image->row_ptrs[r + 1];
      for (int c = 0; c < cols; ++c) dy[c] = above[c] - below[c];
    }
    dx[0] = 2.0f * (row[1] - row[0]);
    for (int c = 1; c < cols - 1; ++c) dx[c] = row[c + 1] - row[c - 1];
    dx[cols - 1] = 2.0f * (row[cols - 1] - row[cols - 2]);

    float* __restrict g = grad->row_ptrs[r];
    float* __restrict o = ori->row_ptrs[r];
    const float* __restrict x = dx.data();
    const float* __restrict y = dy.data();
    for (int c = 0; c < cols; ++c) g[c] = std::sqrt(x[c] * x[c] + y[c] * y[c]);
    for (int c = 0; c < cols; ++c) o[c] = std::atan2(y[c], x[c]);
  }
}

// ---------------------------------------------------------------------------
// Gaussian blur

int GaussianKernel(float sigma, float* kernel) {
  int ksize = int(2.0 * GaussTruncate * double(sigma) + 1.0);
  if (ksize < 3) ksize = 3;
  if (ksize % 2 == 0) ++ksize;
  VELMORA_ASSERT(ksize < 100);
  float sum = 0.0f;
  for (int i = 0; i < ksize; ++i) {
    const float x = float(i - ksize / 2);
    kernel[i] = std::exp(-x * x / (2.0f * sigma * sigma));
    sum += kernel[i];
  }
  for (int i = 0; i < ksize; ++i) kernel[i] /= sum;
  return ksize;
}

namespace {

// out[i] = sum_k kernel[k] * in[k][i] for i < n, where in[k] is the k-th
// input line. The taps are summed five at a time, then two, then one, each
// group added to the running sum: the order of the one-output-at-a-time loop,
// run for all outputs side by side (the loops over i vectorise).
// The running sum starts at +0.0f; the first group is added to that zero
// as it is stored (0.0f + x, which keeps the sign of a zero sum the same),
// so the output is written once instead of cleared first.
void conv_lines(float* __restrict out, const float* const* in, const float* kernel, int ksize,
                int n) {
  bool first = true;
  int k = 0;
  for (; k + 4 < ksize; k += 5, first = false) {
    const float k0 = kernel[k], k1 = kernel[k + 1], k2 = kernel[k + 2], k3 = kernel[k + 3],
                k4 = kernel[k + 4];
    const float* __restrict b0 = in[k];
    const float* __restrict b1 = in[k + 1];
    const float* __restrict b2 = in[k + 2];
    const float* __restrict b3 = in[k + 3];
    const float* __restrict b4 = in[k + 4];
    if (first)
      for (int i = 0; i < n; ++i)
        out[i] = 0.0f + (b0[i] * k0 + b1[i] * k1 + b2[i] * k2 + b3[i] * k3 + b4[i] * k4);
    else
      for (int i = 0; i < n; ++i)
        out[i] += b0[i] * k0 + b1[i] * k1 + b2[i] * k2 + b3[i] * k3 + b4[i] * k4;
  }
  for (; k + 1 < ksize; k += 2, first = false) {
    const float k0 = kernel[k], k1 = kernel[k + 1];
    const float* __restrict b0 = in[k];
    const float* __restrict b1 = in[k + 1];
    if (first)
      for (int i = 0; i < n; ++i) out[i] = 0.0f + (b0[i] * k0 + b1[i] * k1);
    else
      for (int i = 0; i < n; ++i) out[i] += b0[i] * k0 + b1[i] * k1;
  }
  for (; k < ksize; ++k, first = false) {
    const float k0 = kernel[k];
    const float* __restrict b0 = in[k];
    if (first)
      for (int i = 0; i < n; ++i) out[i] = 0.0f + b0[i] * k0;
    else
      for (int i = 0; i < n; ++i) out[i] += b0[i] * k0;
  }
  if (first)
    for (int i = 0; i < n; ++i) out[i] = 0.0f;
}

}  // namespace

void ConvBufferFast(float* buffer, const float* kernel, int rsize, int ksize) {
  const float* lines[100];
  for (int k = 0; k < ksize; ++k) lines[k] = buffer + k;
  std::vector<float> out(static_cast<size_t>(rsize));
  conv_lines(out.data(), lines, kernel, ksize, rsize);
  std::memcpy(buffer, out.data(), size_t(rsize) * sizeof(float));
}

namespace {

// Horizontal pass: each row of src, padded by repeating its first and last
// pixels, convolved into the same row of dst (dst may be src).
void conv_rows(const LoweImageSt* src, float* const* dst, const float* kernel, int ksize) {
  const int cols = src->cols;
  const int half = ksize / 2;
  float* buffer = RowScratch.reserve(size_t(cols + ksize + 1));
  const float* lines[100];
  for (int k = 0; k < ksize; ++k) lines[k] = buffer + k;
  for (int r = 0; r < src->rows; ++r) {
    const float* row = src->row_ptrs[r];
    for (int i = 0; i < half; ++i) buffer[i] = row[0];
    std::memcpy(buffer + half, row, size_t(cols) * sizeof(float));
    for (int i = 0; i < half; ++i) buffer[half + cols + i] = row[cols - 1];
    // Outputs never overlap the inputs of later outputs' rows: dst[r] may be row.
    conv_lines(dst[r], lines, kernel, ksize, cols);
  }
}

// Vertical pass: a column buffer becomes whole rows; output row r reads
// input rows r - half .. r + half, clamped at the edges (extension by
// repetition). src and dst must not share pixels.
void conv_columns(const float* src, int rows, int cols, float* const* dst, const float* kernel,
                  int ksize) {
  const int half = ksize / 2;
  const float* lines[100];
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < ksize; ++k) {
      int s = r + k - half;
      s = s < 0 ? 0 : (s > rows - 1 ? rows - 1 : s);
      lines[k] = src + size_t(s) * cols;
    }
    conv_lines(dst[r], lines, kernel, ksize, cols);
  }
}

// A work image for one pass, in the thread's image scratch (one at a time).
struct WorkImage {
  float* pixels;
  std::vector<float*> rows;
  WorkImage(int nrows, int ncols)
      : pixels(ImageScratch.reserve(size_t(nrows) * size_t(ncols))), rows(size_t(nrows)) {
    for (int r = 0; r < nrows; ++r) rows[r] = pixels + size_t(r) * ncols;
  }
  float* get() const { return pixels; }
};

// dst = src blurred (dst may be src): rows into a work image, then columns
// back, so no pass needs a copy of its input.
void blur_into(const LoweImageSt* src, LoweImage dst, float sigma) {
  float kernel[100];
  const int ksize = GaussianKernel(sigma, kernel);
  WorkImage work(src->rows, src->cols);
  conv_rows(src, work.rows.data(), kernel, ksize);
  conv_columns(work.get(), src->rows, src->cols, dst->row_ptrs, kernel, ksize);
}

}  // namespace

void ConvHorizontal(LoweImage image, const float* kernel, int ksize) {
  conv_rows(image, image->row_ptrs, kernel, ksize);
}

void ConvVertical(LoweImage image, const float* kernel, int ksize) {
  WorkImage copy(image->rows, image->cols);
  for (int r = 0; r < image->rows; ++r)
    std::memcpy(copy.rows[r], image->row_ptrs[r], size_t(image->cols) * sizeof(float));
  conv_columns(copy.get(), image->rows, image->cols, image->row_ptrs, kernel, ksize);
}

void GaussianBlur(LoweImage image, float sigma) { blur_into(image, image, sigma); }

// ---------------------------------------------------------------------------
// Run

namespace {

template <class Sink>
void run_detector(LoweImageSt* input, int double_image, Sink&& sink) {
  LoweKey keys = nullptr;

  LoweImage base;
  float step, blur;
  if (double_image == 0) {
    base = CopyLoweImage(input, IMAGE_POOL);
    step = 1.0f;
    blur = 0.5f;
  } else {
    base = DoubleSize(input);
    step = 0.5f;
    blur = 1.0f;
  }
  if (InitSigma > blur) GaussianBlur(base, std::sqrt(InitSigma * InitSigma - blur * blur));

  if (base->rows >= MinOctaveSize && base->cols >= MinOctaveSize) {
    for (;;) {
      LoweImage next = nullptr;
      OctaveKeypoints(base, &next, step, &keys);
      base = HalfLoweImageSize(next);
      step *= 2.0f;
      if (base->rows < MinOctaveSize || base->cols < MinOctaveSize) break;
    }
  }

  for (LoweKey k = keys; k != nullptr; k = k->next) {
    KeypointSt out;
    out.row = k->row;
    out.col = k->col;
    out.scale = k->scale;
    out.ori = k->ori;
    out.descriptor = static_cast<unsigned char*>(std::malloc(DescriptorLength));
    if (out.descriptor == nullptr) {
      std::fputs("ERROR: Ran out of memory.\n", stderr);
      std::fflush(stderr);
      lowe_abort();
    }
    std::memcpy(out.descriptor, k->descriptor, DescriptorLength);
    sink(out);
  }

  FreeStoragePool(IMAGE_POOL);
  FreeStoragePool(KEY_POOL);
}

}  // namespace

int getKeypointsFromLoweImage(std::vector<KeypointSt>& keys, LoweImageSt* image,
                              int double_image) {
  run_detector(image, double_image, [&](const KeypointSt& k) { keys.push_back(k); });
  return 0;
}

int get_keypointst_list(std::list<KeypointSt>& keys, LoweImageSt* image, int double_image) {
  keys.clear();
  run_detector(image, double_image, [&](const KeypointSt& k) { keys.push_back(k); });
  return 0;
}

// ---------------------------------------------------------------------------
// Octaves and extrema

void OctaveKeypoints(LoweImage image, LoweImage* nextImage, float step, LoweKey* keys) {
  LoweImage blur[16];
  LoweImage dogs[16];
  VELMORA_ASSERT(Scales + 3 <= 16);
  const float sigmaRatio = std::pow(2.0f, 1.0f / float(Scales));
  const float increaseFactor = std::sqrt(sigmaRatio * sigmaRatio - 1.0f);

  // Each image carries k times the blur of the one before it.
  blur[0] = image;
  float sigma = InitSigma;
  // Image i is image i - 1 blurred further (written straight into the new
  // image: the same as blurring a copy).
  for (int i = 1; i < Scales + 3; ++i) {
    blur[i] = CreateLoweImage(image->rows, image->cols, IMAGE_POOL);
    blur_into(blur[i - 1], blur[i], increaseFactor * sigma);
    sigma *= sigmaRatio;
  }
  // Differences: the less blurred minus the more blurred.
  for (int i = 0; i < Scales + 2; ++i) {
    dogs[i] = CreateLoweImage(image->rows, image->cols, IMAGE_POOL);
    for (int r = 0; r < image->rows; ++r) {
      const float* __restrict a = blur[i]->row_ptrs[r];
      const float* __restrict b = blur[i + 1]->row_ptrs[r];
      float* __restrict d = dogs[i]->row_ptrs[r];
      for (int c = 0; c < image->cols; ++c) d[c] = a[c] - b[c];
    }
  }
  *nextImage = blur[Scales];
  FindMaxMin(dogs, blur, step, keys);
}

bool LocalMaxMin(float val, LoweImage dog, int row, int col) {
  float** pix = dog->row_ptrs;
  if (val > 0.0f) {
    for (int r = row - 1; r <= row + 1; ++r)
      for (int c = col - 1; c <= col + 1; ++c)
        if (pix[r][c] > val) return false;
  } else {
    for (int r = row - 1; r <= row + 1; ++r)
      for (int c = col - 1; c <= col + 1; ++c)
        if (pix[r][c] < val) return false;
  }
  return true;
}

bool NotOnEdge(LoweImage dog, int r, int c) {
  float** d = dog->row_ptrs;
  const float H00 = d[r - 1][c] - 2.0f * d[r][c] + d[r + 1][c];
  const float H11 = d[r][c - 1] - 2.0f * d[r][c] + d[r][c + 1];
  const float H01 = ((d[r + 1][c + 1] - d[r + 1][c - 1]) - (d[r - 1][c + 1] - d[r - 1][c - 1])) * 0.25f;
  const float det = H00 * H11 - H01 * H01;
  const float trace = H00 + H11;
  if (det <= 0.0f) return false;
  return det * (EdgeEigenRatio + 1.0f) * (EdgeEigenRatio + 1.0f) >
         trace * (trace * EdgeEigenRatio);
}

void FindMaxMin(LoweImage* dogs, LoweImage* blur, float step, LoweKey* keys) {
  const int rows = dogs[0]->rows;
  const int cols = dogs[0]->cols;
  LoweImage map = CreateLoweImage(rows, cols, IMAGE_POOL);
  for (int r = 0; r < rows; ++r) std::memset(map->row_ptrs[r], 0, size_t(cols) * sizeof(float));

  const double candidateThresh = 0.8 * double(PeakThresh);
  for (int s = 1; s < Scales + 1; ++s) {
    LoweImage grad = CreateLoweImage(rows, cols, IMAGE_POOL);
    LoweImage ori = CreateLoweImage(rows, cols, IMAGE_POOL);
    GradOriLoweImages(blur[s], grad, ori);
    for (int r = ScanBorder; r < rows - ScanBorder; ++r) {
      const float* line = dogs[s]->row_ptrs[r];
      for (int c = ScanBorder; c < cols - ScanBorder; ++c) {
        const float val = line[c];
        if (std::fabs(double(val)) > candidateThresh && LocalMaxMin(val, dogs[s], r, c) &&
            LocalMaxMin(val, dogs[s - 1], r, c) && LocalMaxMin(val, dogs[s + 1], r, c) &&
            NotOnEdge(dogs[s], r, c))
          InterpKeyPoint(dogs, s, r, c, grad, ori, map, step, keys, 5);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Interpolation

void InterpKeyPoint(LoweImage* dogs, int s, int r, int c, LoweImage grad, LoweImage ori,
                    LoweImage map, float step, LoweKey* keys, int movesRemain) {
  float offset[3];
  const float peakval = FitQuadratic(offset, dogs, s, r, c);

  int newr = r, newc = c;
  if (double(offset[1]) > 0.6 && r < dogs[0]->rows - 3) ++newr;
  if (double(offset[1]) < -0.6 && r > 3) --newr;
  if (double(offset[2]) > 0.6 && c < dogs[0]->cols - 3) ++newc;
  if (double(offset[2]) < -0.6 && c > 3) --newc;
  if (movesRemain > 0 && (newr != r || newc != c)) {
    InterpKeyPoint(dogs, s, newr, newc, grad, ori, map, step, keys, movesRemain - 1);
    return;
  }

  // A singular fit gives no finite offset: no keypoint.
  if (!std::isfinite(offset[0]) || !std::isfinite(offset[1]) || !std::isfinite(offset[2]) ||
      !std::isfinite(peakval))
    return;
  if (std::fabs(offset[0]) > 1.5f || std::fabs(offset[1]) > 1.5f ||
      std::fabs(offset[2]) > 1.5f || std::fabs(peakval) < PeakThresh)
    return;

  // One location of an octave gives keypoints once, whichever scale finds it first.
  if (map->row_ptrs[r][c] > 0.0f) return;
  map->row_ptrs[r][c] = 1.0f;

  const float kscale = InitSigma * std::pow(2.0f, (float(s) + offset[0]) / float(Scales));
  AssignOriHist(grad, ori, step, kscale, float(r) + offset[1], float(c) + offset[2], keys);
}

float FitQuadratic(float offset[3], LoweImage* dogs, int s, int r, int c) {
  float** d0 = dogs[s - 1]->row_ptrs;
  float** d1 = dogs[s]->row_ptrs;
  float** d2 = dogs[s + 1]->row_ptrs;

  float g[3];
  g[0] = (d2[r][c] - d0[r][c]) * 0.5f;
  g[1] = (d1[r + 1][c] - d1[r - 1][c]) * 0.5f;
  g[2] = (d1[r][c + 1] - d1[r][c - 1]) * 0.5f;

  float* H[3] = {FitMatrix[0], FitMatrix[1], FitMatrix[2]};
  H[0][0] = d0[r][c] - 2.0f * d1[r][c] + d2[r][c];
  H[1][1] = d1[r - 1][c] - 2.0f * d1[r][c] + d1[r + 1][c];
  H[2][2] = d1[r][c - 1] - 2.0f * d1[r][c] + d1[r][c + 1];
  H[0][1] = H[1][0] = ((d2[r + 1][c] - d2[r - 1][c]) - (d0[r + 1][c] - d0[r - 1][c])) * 0.25f;
  H[0][2] = H[2][0] = ((d2[r][c + 1] - d2[r][c - 1]) - (d0[r][c + 1] - d0[r][c - 1])) * 0.25f;
  H[1][2] = H[2][1] =
      ((d1[r + 1][c + 1] - d1[r + 1][c - 1]) - (d1[r - 1][c + 1] - d1[r - 1][c - 1])) * 0.25f;

  offset[0] = -g[0];
  offset[1] = -g[1];
  offset[2] = -g[2];
  SolveLinearSystem(offset, H, 3);

  return d1[r][c] + 0.5f * (offset[0] * g[0] + offset[1] * g[1] + offset[2] * g[2]);
}

void SolveLinearSystem(float* solution, float** sq, int size) {
  for (int col = 0; col < size - 1; ++col) {
    // Bring the row with the largest pivot (the first on ties) to the top.
    float maxc = -1.0f;
    int pivot = col;
    for (int row = col; row < size; ++row) {
      const float coef = std::fabs(sq[row][col]);
      if (coef > maxc) {
        maxc = coef;
        pivot = row;
      }
    }
    if (pivot != col) {
      for (int i = 0; i < size; ++i) {
        const float t = sq[pivot][i];
        sq[pivot][i] = sq[col][i];
        sq[col][i] = t;
      }
      const float t = solution[pivot];
      solution[pivot] = solution[col];
      solution[col] = t;
    }
    for (int row = col + 1; row < size; ++row) {
      const float mult = sq[row][col] / sq[col][col];
      for (int c = col; c < size; ++c) sq[row][c] -= mult * sq[col][c];
      solution[row] -= mult * solution[col];
    }
  }
  for (int row = size - 1; row >= 0; --row) {
    float val = solution[row];
    for (int col = size - 1; col > row; --col) val -= solution[col] * sq[row][col];
    solution[row] = val / sq[row][row];
  }
}

// ---------------------------------------------------------------------------
// Orientation

void AssignOriHist(LoweImage grad, LoweImage ori, float step, float scale, float row,
                   float col, LoweKey* keys) {
  float hist[OriBins];
  for (float& h : hist) h = 0.0f;

  const float sigma = OriSigma * scale;
  const int radius = int(double(sigma) * 3.0);
  const int irow = int(row + 0.5f);
  const int icol = int(col + 0.5f);
  const double radius2 = double(radius * radius) + 0.5;
  const float denom = -2.0f * sigma * sigma;
  const int rmin = irow - radius < 0 ? 0 : irow - radius;
  const int rmax = irow + radius < grad->rows - 3 ? irow + radius : grad->rows - 3;
  const int cmin = icol - radius < 0 ? 0 : icol - radius;
  const int cmax = icol + radius < grad->cols - 3 ? icol + radius : grad->cols - 3;

  for (int r = rmin; r <= rmax; ++r) {
    const float* g = grad->row_ptrs[r];
    const float* o = ori->row_ptrs[r];
    const float dr = float(r) - row;
    for (int c = cmin; c <= cmax; ++c) {
      const float gval = g[c];
      if (!(gval > 0.0f)) continue;
      const float dc = float(c) - col;
      const float distsq = dr * dr + dc * dc;
      if (!(double(distsq) < radius2)) continue;
      const float weight = std::exp(distsq / denom);
      // The sum with PI in float, the rest in double.
      const float shifted = o[c] + PI;
      int bin = int((double(shifted) + 0.001) * OriBins / (2.0 * 3.14159265358979323846));
      VELMORA_ASSERT(bin >= 0 && bin <= OriBins);
      if (bin == OriBins) bin = OriBins - 1;
      hist[bin] += weight * gval;
    }
  }

  for (int i = 0; i < 6; ++i) SmoothHistogram(hist, OriBins);

  float maxval = 0.0f;
  for (int i = 0; i < OriBins; ++i)
    if (hist[i] > maxval) maxval = hist[i];

  for (int i = 0; i < OriBins; ++i) {
    const int prev = i == 0 ? OriBins - 1 : i - 1;
    const int next = i == OriBins - 1 ? 0 : i + 1;
    if (hist[i] > hist[prev] && hist[i] > hist[next] &&
        double(hist[i]) >= OriHistThresh * double(maxval)) {
      const float interp = InterpPeak(hist[prev], hist[i], hist[next]);
      const float angle = 2.0f * PI * (float(i) + 0.5f + interp) / float(OriBins) - PI;
      VELMORA_ASSERT(angle >= -PI && angle <= PI);
      MakeKeypoint(grad, ori, step, scale, row, col, angle, keys);
    }
  }
}

void SmoothHistogram(float* hist, int bins) {
  float prev = hist[bins - 1];
  for (int i = 0; i < bins; ++i) {
    const float temp = hist[i];
    hist[i] = (prev + hist[i] + hist[i + 1 == bins ? 0 : i + 1]) / 3.0f;
    prev = temp;
  }
}

float InterpPeak(float a, float b, float c) {
  if (b < 0.0f) {
    a = -a;
    b = -b;
    c = -c;
  }
  VELMORA_ASSERT(b >= a && b >= c);
  return (a - c) * 0.5f / (a - 2.0f * b + c);
}

// ---------------------------------------------------------------------------
// Keypoints and descriptors

void MakeKeypoint(LoweImage grad, LoweImage ori, float step, float scale, float row,
                  float col, float angle, LoweKey* keys) {
  LoweKey k = static_cast<LoweKey>(MallocPool(int(sizeof(LoweKeySt)), KEY_POOL));
  k->ori = angle;
  k->row = step * row;
  k->col = step * col;
  k->scale = step * scale;
  k->descriptor = nullptr;
  k->next = *keys;
  *keys = k;
  MakeKeypointSample(k, grad, ori, scale, row, col);
}

void MakeKeypointSample(LoweKey key, LoweImage grad, LoweImage ori, float scale, float row,
                        float col) {
  float index[IndexSize][IndexSize][OriSize];
  std::memset(index, 0, sizeof index);
  KeySample(index, key, grad, ori, scale, row, col);

  float* vec = &index[0][0][0];
  NormalizeVec(vec, DescriptorLength);
  bool changed = false;
  for (int i = 0; i < DescriptorLength; ++i) {
    if (double(vec[i]) > MaxIndexVal) {
      vec[i] = float(MaxIndexVal);
      changed = true;
    }
  }
  if (changed) NormalizeVec(vec, DescriptorLength);

  key->descriptor = static_cast<unsigned char*>(MallocPool(DescriptorLength, KEY_POOL));
  for (int i = 0; i < DescriptorLength; ++i) {
    const int intval = int(512.0 * double(vec[i]));
    VELMORA_ASSERT(intval >= 0);
    key->descriptor[i] = static_cast<unsigned char>(intval < 255 ? intval : 255);
  }
}

// The sampling helpers, inlined into the descriptor loop.
namespace {

inline void place_in_index(float index[IndexSize][IndexSize][OriSize], float mag, float ori,
                           float rx, float cx) {
  const float oval = float(OriSize) * ori / TWO_PI;
  const int ri = int(rx >= 0.0f ? rx : rx - 1.0f);
  const int ci = int(cx >= 0.0f ? cx : cx - 1.0f);
  const int oi = int(oval >= 0.0f ? oval : oval - 1.0f);
  const float rfrac = rx - float(ri);
  const float cfrac = cx - float(ci);
  const float ofrac = oval - float(oi);
  if (!(ri >= -1 && ri <= IndexSize - 1 && oi >= 0 && oi <= OriSize && rfrac >= 0.0f &&
        rfrac <= 1.0f)) {
    std::fputs("Assertion fail in PlaceInIndex\n", stderr);
    std::fprintf(stderr, "ri=%d, rx=%g, rfrac=%g\n", ri, double(rx), double(rfrac));
    std::fprintf(stderr, "ci=%d, cx=%g, cfrac=%g\n", ci, double(cx), double(cfrac));
    std::fprintf(stderr, "oi=%d, oval=%g, ofrac=%g\n", oi, double(oval), double(ofrac));
    std::fprintf(stderr, "OriSize=%d, IndexSize=%d\n", OriSize, IndexSize);
    std::fflush(stderr);
    lowe_abort();
  }
  for (int dr = 0; dr < 2; ++dr) {
    const int rindex = ri + dr;
    if (rindex < 0 || rindex >= IndexSize) continue;
    const float rweight = mag * (dr == 0 ? 1.0f - rfrac : rfrac);
    for (int dc = 0; dc < 2; ++dc) {
      const int cindex = ci + dc;
      if (cindex < 0 || cindex >= IndexSize) continue;
      const float cweight = rweight * (dc == 0 ? 1.0f - cfrac : cfrac);
      float* ivec = index[rindex][cindex];
      // A bin of OriSize or more wraps round to 0.
      const int o0 = oi >= OriSize ? 0 : oi;
      const int o1 = oi + 1 >= OriSize ? 0 : oi + 1;
      ivec[o0] += cweight * (1.0f - ofrac);
      ivec[o1] += cweight * ofrac;
    }
  }
}

inline void add_sample(float index[IndexSize][IndexSize][OriSize], LoweKey key, LoweImage grad,
                       LoweImage orim, int r, int c, float rpos, float cpos, float rx,
                       float cx) {
  if (r < 0 || r >= grad->rows || c < 0 || c >= grad->cols) return;
  // Gaussian window of sigma IndexSigma * IndexSize / 2 = 2 cells.
  const float weight = std::exp((rpos * rpos + cpos * cpos) * -0.125f);
  const float mag = weight * grad->row_ptrs[r][c];
  float o = orim->row_ptrs[r][c] - key->ori;
  while (o > TWO_PI) o -= TWO_PI;
  while (o < 0.0f) o += TWO_PI;
  place_in_index(index, mag, o, rx, cx);
}

// Narrows [lo, hi] to the j where |coef j + offset| < limit can hold, with a
// margin of two steps. A nearly zero coef constrains nothing.
inline void narrow_columns(double coef, double offset, double limit, int& lo, int& hi) {
  if (std::fabs(coef) < 0.01) return;
  double a = (-limit - offset) / coef;
  double b = (limit - offset) / coef;
  if (a > b) std::swap(a, b);
  lo = std::max(lo, int(std::floor(a)) - 2);
  hi = std::min(hi, int(std::ceil(b)) + 2);
}

}  // namespace

void KeySample(float index[IndexSize][IndexSize][OriSize], LoweKey key, LoweImage grad,
               LoweImage ori, float scale, float row, float col) {
  const float sine = std::sin(key->ori);
  const float cosine = std::cos(key->ori);
  const float spacing = scale * float(MagFactor);
  const int iradius = int(spacing * 1.414f * 5.0f * 0.5f + 0.5f);
  const int irow = int(row + 0.5f);
  const int icol = int(col + 0.5f);
  const float fr = row - float(irow);
  const float fc = col - float(icol);
  const float half = float(IndexSize) / 2.0f;

  // Samples fall inside the window when |rpos| < 2.5 and |cpos| < 2.5 cells;
  // each row's loop runs only over the columns where that can hold, widened
  // by two steps so rounding never drops a sample, and over columns inside
  // the image (AddSample skips the others). The exact test still decides.
  const double limit = 2.5 * double(spacing);
  const int jmin_image = -icol;
  const int jmax_image = grad->cols - 1 - icol;
  for (int i = -iradius; i <= iradius; ++i) {
    const int r = irow + i;
    if (r < 0 || r >= grad->rows) continue;  // AddSample would skip every pixel
    const float cosi = cosine * float(i);
    const float sini = sine * float(i);
    int jlo = std::max(-iradius, jmin_image);
    int jhi = std::min(iradius, jmax_image);
    narrow_columns(double(sine), double(cosi) - double(fr), limit, jlo, jhi);
    narrow_columns(double(cosine), -double(sini) - double(fc), limit, jlo, jhi);
    for (int j = jlo; j <= jhi; ++j) {
      const float rpos = (sine * float(j) + cosi - fr) / spacing;
      const float cpos = (cosine * float(j) - sini - fc) / spacing;
      const float rx = rpos + half - 0.5f;
      const float cx = cpos + half - 0.5f;
      if (rx > -1.0f && rx < float(IndexSize) && cx > -1.0f && cx < float(IndexSize))
        add_sample(index, key, grad, ori, r, icol + j, rpos, cpos, rx, cx);
    }
  }
}

void AddSample(float index[IndexSize][IndexSize][OriSize], LoweKey key, LoweImage grad,
               LoweImage orim, int r, int c, float rpos, float cpos, float rx, float cx) {
  add_sample(index, key, grad, orim, r, c, rpos, cpos, rx, cx);
}

void PlaceInIndex(float index[IndexSize][IndexSize][OriSize], float mag, float ori, float rx,
                  float cx) {
  place_in_index(index, mag, ori, rx, cx);
}

void NormalizeVec(float* vec, int len) {
  float sqlen = 0.0f;
  for (int i = 0; i < len; ++i) sqlen += vec[i] * vec[i];
  // An all-zero vector stays zero (its direction is undefined).
  if (!(sqlen > 0.0f)) return;
  const float fac = float(1.0 / std::sqrt(double(sqlen)));
  for (int i = 0; i < len; ++i) vec[i] *= fac;
}
