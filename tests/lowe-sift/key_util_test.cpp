// Tests of the SIFT toolkit: blur kernels, scale-space helpers, extremum and
// edge tests, descriptors, whole runs on synthetic blobs, determinism.

#include "lowe-sift/key_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace {

// An image record on the heap, as callers of the toolkit build their input.
class HeapImage {
public:
  HeapImage(int rows, int cols) : m_pixels(size_t(rows) * cols, 0.0f), m_rows(rows) {
    for (int r = 0; r < rows; ++r) m_rows[r] = m_pixels.data() + size_t(r) * cols;
    m_image.rows = rows;
    m_image.cols = cols;
    m_image.row_ptrs = m_rows.data();
  }
  LoweImageSt* get() { return &m_image; }
  float& at(int r, int c) { return m_rows[r][c]; }
  void fill(const std::function<float(int, int)>& f) {
    for (int r = 0; r < m_image.rows; ++r)
      for (int c = 0; c < m_image.cols; ++c) m_rows[r][c] = f(r, c);
  }

private:
  std::vector<float> m_pixels;
  std::vector<float*> m_rows;
  LoweImageSt m_image;
};

struct Blob {
  double row, col, sigma;
};

// Bright Gaussian blobs on a dark background, values in [0, 1].
void paint_blobs(HeapImage& image, const std::vector<Blob>& blobs) {
  image.fill([&](int r, int c) {
    double v = 0.1;
    for (const Blob& b : blobs) {
      const double d2 = (r - b.row) * (r - b.row) + (c - b.col) * (c - b.col);
      v += 0.8 * std::exp(-d2 / (2 * b.sigma * b.sigma));
    }
    return float(std::min(v, 1.0));
  });
}

// Runs the detector and takes ownership of the descriptors.
struct DetectorRun {
  std::vector<KeypointSt> keys;
  explicit DetectorRun(LoweImageSt* image, int double_image = 0) {
    EXPECT_EQ(0, getKeypointsFromLoweImage(keys, image, double_image));
  }
  ~DetectorRun() {
    for (KeypointSt& k : keys) std::free(k.descriptor);
  }
};

// Two runs' keypoints agree field by field and byte by byte.
void expect_same_keypoints(const std::vector<KeypointSt>& a, const std::vector<KeypointSt>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].row, b[i].row);
    EXPECT_EQ(a[i].col, b[i].col);
    EXPECT_EQ(a[i].scale, b[i].scale);
    EXPECT_EQ(a[i].ori, b[i].ori);
    EXPECT_EQ(0, std::memcmp(a[i].descriptor, b[i].descriptor, DescriptorLength));
  }
}

}  // namespace

TEST(KeyUtilBlur, KernelSizesFollowSigmaAndTapsSumToOne) {
  struct Case {
    float sigma;
    int taps;
  } cases[] = {{1.0f, 9}, {1.226f, 11}, {0.1f, 3}, {1.5199f, 13}, {3.0f, 25}};
  for (const Case& c : cases) {
    float kernel[100];
    ASSERT_EQ(c.taps, GaussianKernel(c.sigma, kernel)) << c.sigma;
    float sum = 0.0f;
    for (int i = 0; i < c.taps; ++i) sum += kernel[i];
    EXPECT_NEAR(1.0f, sum, 1e-6f) << c.sigma;
    for (int i = 0; i < c.taps / 2; ++i) EXPECT_EQ(kernel[i], kernel[c.taps - 1 - i]);
  }
}

TEST(KeyUtilBlur, ImpulseSpreadsOverTheKernelAndEdgesRepeat) {
  HeapImage image(21, 21);
  image.at(10, 10) = 1.0f;
  GaussianBlur(image.get(), 1.0f);  // 9 taps
  float kernel[100];
  GaussianKernel(1.0f, kernel);
  for (int r = 0; r < 21; ++r)
    for (int c = 0; c < 21; ++c) {
      const bool inside = std::abs(r - 10) <= 4 && std::abs(c - 10) <= 4;
      if (!inside) {
        EXPECT_EQ(0.0f, image.at(r, c)) << r << "," << c;
      } else {
        EXPECT_NEAR(kernel[r - 6] * kernel[c - 6], image.at(r, c), 1e-7f);
      }
    }

  // A step at the border: the repeated edge pixel keeps a constant row constant.
  HeapImage flat(15, 15);
  flat.fill([](int, int c) { return c == 0 ? 1.0f : 0.0f; });
  GaussianBlur(flat.get(), 1.0f);
  // Column 0 sees five copies of the edge (4 repeats + itself) weighted.
  float expected = 0.0f;
  for (int k = 0; k <= 4; ++k) expected += kernel[k];
  for (int r = 0; r < 15; ++r) EXPECT_NEAR(expected, flat.at(r, 0), 1e-6f);
}

TEST(KeyUtilBlur, BufferConvolutionSumsTapsInFixedGroups) {
  // ConvBufferFast and the blur agree with a plain evaluation in the same order.
  std::vector<float> buffer(40);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = float(std::sin(double(i) * 0.7) + 1.0);
  std::vector<float> original = buffer;
  float kernel[100];
  const int ksize = GaussianKernel(1.7f, kernel);  // 14.6 -> 15 taps: 5 + 5 + 5
  const int rsize = int(buffer.size()) - ksize;
  ConvBufferFast(buffer.data(), kernel, rsize, ksize);
  for (int i = 0; i < rsize; ++i) {
    float sum = 0.0f;
    int k = 0;
    for (; k + 4 < ksize; k += 5)
      sum += original[i + k] * kernel[k] + original[i + k + 1] * kernel[k + 1] +
             original[i + k + 2] * kernel[k + 2] + original[i + k + 3] * kernel[k + 3] +
             original[i + k + 4] * kernel[k + 4];
    for (; k + 1 < ksize; k += 2)
      sum += original[i + k] * kernel[k] + original[i + k + 1] * kernel[k + 1];
    for (; k < ksize; ++k) sum += original[i + k] * kernel[k];
    EXPECT_EQ(sum, buffer[i]) << i;
  }
}

TEST(KeyUtilBlur, WholeImageBlurEqualsRowThenColumnBufferConvolution) {
  // The blur runs many rows and columns side by side; each pixel must still
  // be exactly what the one-line-at-a-time convolution gives.
  const int rows = 37, cols = 53;
  HeapImage image(rows, cols);
  image.fill([](int r, int c) { return float(std::fmod(r * 0.37 + c * c * 0.011, 1.0)); });
  std::vector<float> expected(size_t(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) expected[size_t(r) * cols + c] = image.at(r, c);

  float kernel[100];
  const int ksize = GaussianKernel(2.2f, kernel);  // 18.6 -> 19 taps: 5 + 5 + 5 + 2 + 2
  const int half = ksize / 2;
  auto convolve_line = [&](std::vector<float>& line) {
    const int n = int(line.size());
    std::vector<float> buffer(size_t(n + ksize + 1));
    for (int i = 0; i < half; ++i) buffer[i] = line[0];
    for (int i = 0; i < n; ++i) buffer[half + i] = line[i];
    for (int i = 0; i < half; ++i) buffer[half + n + i] = line[n - 1];
    ConvBufferFast(buffer.data(), kernel, n, ksize);
    for (int i = 0; i < n; ++i) line[i] = buffer[i];
  };
  for (int r = 0; r < rows; ++r) {
    std::vector<float> line(expected.begin() + r * cols, expected.begin() + (r + 1) * cols);
    convolve_line(line);
    std::copy(line.begin(), line.end(), expected.begin() + r * cols);
  }
  for (int c = 0; c < cols; ++c) {
    std::vector<float> line(rows);
    for (int r = 0; r < rows; ++r) line[r] = expected[size_t(r) * cols + c];
    convolve_line(line);
    for (int r = 0; r < rows; ++r) expected[size_t(r) * cols + c] = line[r];
  }

  GaussianBlur(image.get(), 2.2f);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      ASSERT_EQ(expected[size_t(r) * cols + c], image.at(r, c)) << r << "," << c;
}

TEST(KeyUtilImages, HalvingDoublingAndSubtraction) {
  HeapImage src(3, 4);
  src.fill([](int r, int c) { return float(10 * r + c); });
  LoweImage copy = CopyLoweImage(src.get(), IMAGE_POOL);
  LoweImage half = HalfLoweImageSize(copy);
  ASSERT_EQ(1, half->rows);
  ASSERT_EQ(2, half->cols);
  EXPECT_EQ(0.0f, half->row_ptrs[0][0]);
  EXPECT_EQ(2.0f, half->row_ptrs[0][1]);

  LoweImage big = DoubleSize(src.get());
  ASSERT_EQ(4, big->rows);
  ASSERT_EQ(6, big->cols);
  EXPECT_EQ(11.0f, big->row_ptrs[2][2]);       // source (1, 1)
  EXPECT_EQ(16.0f, big->row_ptrs[3][2]);       // between rows 1 and 2
  EXPECT_EQ(11.5f, big->row_ptrs[2][3]);       // between columns 1 and 2
  EXPECT_EQ(16.5f, big->row_ptrs[3][3]);       // mean of four

  SubtractLoweImage(copy, copy);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(0.0f, copy->row_ptrs[r][c]);
  FreeStoragePool(IMAGE_POOL);
}

TEST(KeyUtilImages, GradientsUseCentralDifferencesAndDoubledOneSidedAtBorders) {
  HeapImage src(4, 4);
  src.fill([](int r, int c) { return float(c * c) + 0.5f * float(r); });
  LoweImage grad = CreateLoweImage(4, 4, IMAGE_POOL);
  LoweImage ori = CreateLoweImage(4, 4, IMAGE_POOL);
  GradOriLoweImages(src.get(), grad, ori);
  // Interior (1, 1): dx = 4 - 0, dy = I(0,1) - I(2,1) = -1 (y points up).
  EXPECT_FLOAT_EQ(std::sqrt(17.0f), grad->row_ptrs[1][1]);
  EXPECT_FLOAT_EQ(std::atan2(-1.0f, 4.0f), ori->row_ptrs[1][1]);
  // Column 0: dx = 2 (1 - 0); row 0: dy = 2 (I(0,c) - I(1,c)) = -1.
  EXPECT_FLOAT_EQ(std::atan2(-1.0f, 2.0f), ori->row_ptrs[0][0]);
  // Last column and row: dx = 2 (9 - 4) = 10, dy = 2 (I(2,3) - I(3,3)) = -1.
  EXPECT_FLOAT_EQ(std::sqrt(101.0f), grad->row_ptrs[3][3]);
  FreeStoragePool(IMAGE_POOL);
}

TEST(KeyUtilPools, SmallPiecesShareBlocksLargeOnesGetTheirOwn) {
  std::vector<char*> pieces;
  for (int size : {1, 8, 13, 100, 500, 2040, 3000, 5000, 24}) {
    char* p = static_cast<char*>(MallocPool(size, KEY_POOL));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8) << size;
    std::memset(p, size & 0xff, size_t(size));
    pieces.push_back(p);
  }
  // Nothing was overwritten by a later piece.
  int i = 0;
  for (int size : {1, 8, 13, 100, 500, 2040, 3000, 5000, 24}) {
    for (int k = 0; k < size; ++k) ASSERT_EQ(char(size & 0xff), pieces[i][k]) << size;
    ++i;
  }
  FreeStoragePool(KEY_POOL);
  FreeStoragePool(KEY_POOL);  // an empty pool frees nothing
}

TEST(KeyUtilExtrema, EqualNeighboursPassGreaterOnesFail) {
  HeapImage dog(3, 3);
  dog.fill([](int, int) { return 0.5f; });
  EXPECT_TRUE(LocalMaxMin(0.5f, dog.get(), 1, 1));
  dog.at(0, 2) = std::nextafter(0.5f, 1.0f);
  EXPECT_FALSE(LocalMaxMin(0.5f, dog.get(), 1, 1));
  // Minima: no neighbour may be smaller.
  dog.fill([](int, int) { return -0.5f; });
  EXPECT_TRUE(LocalMaxMin(-0.5f, dog.get(), 1, 1));
  dog.at(2, 0) = std::nextafter(-0.5f, -1.0f);
  EXPECT_FALSE(LocalMaxMin(-0.5f, dog.get(), 1, 1));
}

TEST(KeyUtilExtrema, EdgeTestRejectsACurvatureRatioOfTenOrMore) {
  // A separable quadratic bowl with curvatures a (rows) and b (columns), no
  // cross term: det = a b, trace = a + b.
  auto bowl = [](float a, float b) {
    auto image = std::make_unique<HeapImage>(3, 3);
    image->fill([&](int r, int c) {
      return 0.5f * a * float((r - 1) * (r - 1)) + 0.5f * b * float((c - 1) * (c - 1));
    });
    return image;
  };
  EXPECT_FALSE(NotOnEdge(bowl(10.0f, 1.0f)->get(), 1, 1));  // ratio exactly 10
  EXPECT_TRUE(NotOnEdge(bowl(9.5f, 1.0f)->get(), 1, 1));
  EXPECT_TRUE(NotOnEdge(bowl(-1.0f, -2.0f)->get(), 1, 1));  // a maximum works too
  EXPECT_FALSE(NotOnEdge(bowl(1.0f, -1.0f)->get(), 1, 1));  // saddle: det < 0
  EXPECT_FALSE(NotOnEdge(bowl(0.0f, 0.0f)->get(), 1, 1));   // flat: det = 0
}

TEST(KeyUtilFit, LinearSystemPivotsOnTheLargestEntry) {
  float m[3][3] = {{0.0f, 2.0f, 1.0f}, {4.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 3.0f}};
  float* rows[3] = {m[0], m[1], m[2]};
  // Solution (1, 2, 3).
  float x[3] = {7.0f, 6.0f, 10.0f};
  SolveLinearSystem(x, rows, 3);
  EXPECT_NEAR(1.0f, x[0], 1e-6f);
  EXPECT_NEAR(2.0f, x[1], 1e-6f);
  EXPECT_NEAR(3.0f, x[2], 1e-6f);
}

TEST(KeyUtilOrientation, HistogramSmoothingWrapsRound) {
  float hist[OriBins] = {};
  hist[0] = 3.0f;
  SmoothHistogram(hist, OriBins);
  EXPECT_FLOAT_EQ(1.0f, hist[0]);
  EXPECT_FLOAT_EQ(1.0f, hist[1]);
  // Bin 35 sees bin 0 as already replaced in the same pass.
  EXPECT_FLOAT_EQ(1.0f / 3.0f, hist[35]);
  float total = 0.0f;
  for (float h : hist) total += h;
  EXPECT_NEAR(3.0f - 2.0f / 3.0f, total, 1e-6f);
}

TEST(KeyUtilOrientation, PeakInterpolationIsAParabolaVertex) {
  EXPECT_FLOAT_EQ(0.0f, InterpPeak(1.0f, 2.0f, 1.0f));
  EXPECT_FLOAT_EQ(0.5f * (1.0f - 1.5f) / (1.0f - 4.0f + 1.5f), InterpPeak(1.0f, 2.0f, 1.5f));
  EXPECT_GT(InterpPeak(1.0f, 2.0f, 1.5f), 0.0f);  // leans towards the larger neighbour
  EXPECT_FLOAT_EQ(InterpPeak(1.0f, 2.0f, 1.5f), InterpPeak(-1.0f, -2.0f, -1.5f));
}

TEST(KeyUtilOrientation, TwoStrongPeaksGiveTwoKeypointsAWeakOneDoesNot) {
  // Gradients at two orientations around the keypoint; magnitudes set how
  // high each smoothed histogram peak is.
  auto keypoints_for = [](float second_peak) {
    const int n = 41;
    HeapImage grad(n, n), ori(n, n);
    // Two mirrored halves; the middle column has no gradient.
    grad.fill([&](int, int c) { return c < 20 ? 1.0f : (c > 20 ? second_peak : 0.0f); });
    ori.fill([](int, int c) { return c < 20 ? 0.5f : -2.0f; });
    LoweKey keys = nullptr;
    AssignOriHist(grad.get(), ori.get(), 1.0f, 1.6f, 20.0f, 20.0f, &keys);
    std::vector<float> angles;
    for (LoweKey k = keys; k; k = k->next) angles.push_back(k->ori);
    FreeStoragePool(KEY_POOL);
    return angles;
  };
  const std::vector<float> two = keypoints_for(0.85f);
  ASSERT_EQ(2u, two.size());
  const std::vector<float> one = keypoints_for(0.75f);
  ASSERT_EQ(1u, one.size());
  EXPECT_NEAR(0.5f, one[0], 0.09f);
  // Made in increasing bin order, listed newest first.
  EXPECT_NEAR(0.5f, two[0], 0.09f);
  EXPECT_NEAR(-2.0f, two[1], 0.09f);
}

TEST(KeyUtilDescriptor, ASingleSampleBinQuantisesTo255) {
  HeapImage grad(40, 40), ori(40, 40);
  // One gradient pixel at the keypoint, pointing exactly along the keypoint's
  // orientation and at the centre of a descriptor cell in both axes.
  LoweKeySt key{};
  key.ori = 0.0f;
  // Cell centres sit at rx = 1, 2 (rpos = -0.5, 0.5 cells); use rpos = 0.5 cells.
  const float scale = 2.0f, spacing = scale * MagFactor;
  grad.at(20 + int(0.5f * spacing), 20 + int(0.5f * spacing)) = 1.0f;
  MakeKeypointSample(&key, grad.get(), ori.get(), scale, 20.0f, 20.0f);
  int nonzero = 0;
  for (int i = 0; i < DescriptorLength; ++i)
    if (key.descriptor[i] != 0) {
      ++nonzero;
      EXPECT_EQ(255, key.descriptor[i]);
      EXPECT_EQ(32 * 2 + 8 * 2 + 0, i);
    }
  EXPECT_EQ(1, nonzero);
  FreeStoragePool(KEY_POOL);
}

TEST(KeyUtilDeathTest, FailedChecksEndThroughTheAbortHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterpPeak(2.0f, 1.0f, 0.0f), testing::ExitedWithCode(1),
              "key_util.cpp:[0-9]+: failed assertion `b >= a && b >= c'\nstitcher abort handler\n");
  float index[IndexSize][IndexSize][OriSize] = {};
  EXPECT_EXIT(PlaceInIndex(index, 1.0f, 0.0f, 7.5f, 1.0f), testing::ExitedWithCode(1),
              "Assertion fail in PlaceInIndex\nri=7, rx=7.5, rfrac=0.5\nci=1, cx=1, cfrac=0\n"
              "oi=0, oval=0, ofrac=0\nOriSize=8, IndexSize=4\nstitcher abort handler\n");
}

TEST(KeyUtilRun, SmallAndFlatImagesGiveNoKeypoints) {
  HeapImage narrow(12, 100);
  paint_blobs(narrow, {{6, 50, 2}});
  EXPECT_TRUE(DetectorRun(narrow.get()).keys.empty());

  HeapImage flat(64, 64);
  flat.fill([](int, int) { return 0.5f; });
  EXPECT_TRUE(DetectorRun(flat.get()).keys.empty());
  EXPECT_TRUE(DetectorRun(flat.get(), 1).keys.empty());

  // 13 x 13 runs one octave: a blob in the middle is found there.
  HeapImage tiny(13, 13);
  paint_blobs(tiny, {{6, 6, 1.6}});
  DetectorRun run(tiny.get());
  for (const KeypointSt& k : run.keys) {
    EXPECT_NEAR(6.0f, k.row, 1.5f);
    EXPECT_NEAR(6.0f, k.col, 1.5f);
  }
}

TEST(KeyUtilRun, BlobsGiveKeypointsAtTheirCentresAndScales) {
  const std::vector<Blob> blobs = {
      {40, 50, 2.5}, {60, 140, 4.0}, {150, 60, 6.0}, {160, 170, 9.0}};
  HeapImage image(230, 240);
  paint_blobs(image, blobs);
  DetectorRun run(image.get());
  for (const Blob& b : blobs) {
    const KeypointSt* best = nullptr;
    double best_d = 1e9;
    for (const KeypointSt& k : run.keys) {
      const double d = std::hypot(k.row - b.row, k.col - b.col);
      if (d < best_d) {
        best_d = d;
        best = &k;
      }
    }
    ASSERT_NE(nullptr, best);
    EXPECT_LT(best_d, 0.1) << b.row << "," << b.col;
    // A difference of blurs sigma and k sigma peaks on a blob of sigma
    // sqrt(k) times its lower blur: the keypoint scale is sigma / 2^(1/6).
    EXPECT_NEAR(b.sigma / std::pow(2.0, 1.0 / 6.0), best->scale, 0.05 * b.sigma)
        << b.row << "," << b.col;
  }
  // Every keypoint belongs to a blob: nothing on the flat background.
  for (const KeypointSt& k : run.keys) {
    bool near_blob = false;
    for (const Blob& b : blobs) near_blob |= std::hypot(k.row - b.row, k.col - b.col) < 1.0;
    EXPECT_TRUE(near_blob) << k.row << "," << k.col;
    EXPECT_GE(k.ori, -3.14159265f);
    EXPECT_LE(k.ori, 3.14159265f);
  }
}

TEST(KeyUtilRun, FaintBlobsFallBelowTheContrastThreshold) {
  // One blob of sigma 3 on a 0.1 background; its difference-of-Gaussian peak
  // grows with the amplitude. The contrast threshold of 0.04 (0.04 / 3 per
  // scale step) admits the blob from an amplitude of about 0.11; a threshold
  // of 0.03 would admit it from about 0.085.
  struct Case {
    double amplitude;
    bool found;
  };
  for (const Case& c : {Case{0.095, false}, Case{0.125, true}}) {
    HeapImage image(64, 64);
    image.fill([&](int r, int col) {
      const double d2 = (r - 32.0) * (r - 32.0) + (col - 32.0) * (col - 32.0);
      return float(0.1 + c.amplitude * std::exp(-d2 / (2 * 3.0 * 3.0)));
    });
    DetectorRun run(image.get());
    EXPECT_EQ(!run.keys.empty(), c.found) << "amplitude " << c.amplitude;
  }
}

TEST(KeyUtilRun, RunsAreRepeatableAndListKeypointsNewestFirst) {
  HeapImage image(160, 200);
  // A textured picture: blobs of several sizes plus a smooth ramp.
  std::vector<Blob> blobs;
  for (int i = 0; i < 12; ++i)
    blobs.push_back({20.0 + 11.3 * i, 15.0 + 14.7 * i, 1.5 + 0.4 * (i % 5)});
  paint_blobs(image, blobs);
  for (int r = 0; r < 160; ++r)
    for (int c = 0; c < 200; ++c) image.at(r, c) *= 0.8f + 0.001f * float(c);
  std::vector<float> before(image.get()->row_ptrs[0], image.get()->row_ptrs[0] + 160 * 200);

  for (int double_image : {0, 1}) {
    DetectorRun a(image.get(), double_image), b(image.get(), double_image);
    ASSERT_FALSE(a.keys.empty());
    expect_same_keypoints(a.keys, b.keys);
    // Coarser octaves were made later, so they come first.
    for (size_t i = 1; i < a.keys.size(); ++i)
      EXPECT_GE(a.keys[i - 1].scale, a.keys[i].scale / 2.1f) << i;
    // Descriptors are unit vectors quantised at 512: squares add to about 512^2.
    for (const KeypointSt& k : a.keys) {
      double sq = 0;
      for (int j = 0; j < DescriptorLength; ++j) sq += double(k.descriptor[j]) * k.descriptor[j];
      EXPECT_NEAR(512.0, std::sqrt(sq), 20.0);
    }
  }
  // The list form gives the same records, after emptying the list.
  {
    DetectorRun a(image.get());
    std::list<KeypointSt> listed(2, KeypointSt{1, 2, 3, 4, nullptr});
    get_keypointst_list(listed, image.get(), 0);
    ASSERT_EQ(a.keys.size(), listed.size());
    size_t i = 0;
    for (KeypointSt& k : listed) {
      EXPECT_EQ(a.keys[i].row, k.row);
      EXPECT_EQ(a.keys[i].scale, k.scale);
      EXPECT_EQ(0, std::memcmp(a.keys[i].descriptor, k.descriptor, DescriptorLength));
      std::free(k.descriptor);
      ++i;
    }
  }
  // The input is left unchanged.
  EXPECT_EQ(0, std::memcmp(before.data(), image.get()->row_ptrs[0], before.size() * sizeof(float)));
}

TEST(KeyUtilRun, RunsOnSeveralThreadsAtOnceGiveTheOneThreadKeypoints) {
  // Two pictures, each detected by four threads at once (pools, scratch and
  // fit matrix are per thread), against one run of each on this thread.
  HeapImage first(150, 190), second(170, 160);
  std::vector<Blob> blobs;
  for (int i = 0; i < 10; ++i) blobs.push_back({18.0 + 12.1 * i, 14.0 + 15.3 * i, 1.5 + 0.5 * (i % 4)});
  paint_blobs(first, blobs);
  for (Blob& b : blobs) std::swap(b.row, b.col);
  paint_blobs(second, blobs);
  HeapImage* pictures[2] = {&first, &second};
  DetectorRun expected0(first.get(), 1), expected1(second.get(), 1);
  const DetectorRun* expected[2] = {&expected0, &expected1};
  ASSERT_FALSE(expected0.keys.empty());

  std::vector<std::unique_ptr<DetectorRun>> runs(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < runs.size(); ++t)
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) runs[t] = std::make_unique<DetectorRun>(pictures[t % 2]->get(), 1);
    });
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < runs.size(); ++t) {
    SCOPED_TRACE(testing::Message() << "thread " << t);
    expect_same_keypoints(expected[t % 2]->keys, runs[t]->keys);
  }
}

TEST(KeyUtilRun, RunsOnAThreadsKeptPagesGiveTheKeypointsOfAFreshThread) {
  // A thread keeps the pages of its runs for the next one: whatever an
  // earlier run (or a piece carved outside a run) left in them must not
  // reach a later run's keypoints.
  HeapImage large(210, 260), small(120, 140);
  std::vector<Blob> blobs;
  for (int i = 0; i < 12; ++i) blobs.push_back({20.0 + 14.2 * i, 16.0 + 19.1 * i, 1.5 + 0.6 * (i % 5)});
  paint_blobs(large, blobs);
  for (Blob& b : blobs) {
    b.row *= 0.5;
    b.col *= 0.5;
  }
  paint_blobs(small, blobs);
  struct Step {
    HeapImage* image;
    int double_image;
  };
  const Step steps[] = {{&large, 0}, {&small, 1}, {&large, 1}, {&small, 0}, {&large, 0}};
  auto on_fresh_thread = [](const Step& step) {
    std::unique_ptr<DetectorRun> run;
    std::thread([&] { run = std::make_unique<DetectorRun>(step.image->get(), step.double_image); }).join();
    return run;
  };

  std::vector<std::unique_ptr<DetectorRun>> kept(std::size(steps));
  std::thread([&] {
    // Garbage (NaN bytes) in the pages before the first run.
    void* piece = MallocPool(1 << 20, IMAGE_POOL);
    std::memset(piece, 0xff, 1 << 20);
    FreeStoragePool(IMAGE_POOL);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      if (i == 3) ReleaseDetectorStorage();  // between runs: the next one starts afresh
      kept[i] = std::make_unique<DetectorRun>(steps[i].image->get(), steps[i].double_image);
    }
  }).join();

  for (std::size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE(testing::Message() << "step " << s);
    const std::unique_ptr<DetectorRun> fresh = on_fresh_thread(steps[s]);
    ASSERT_FALSE(fresh->keys.empty());
    expect_same_keypoints(fresh->keys, kept[s]->keys);
  }
}
