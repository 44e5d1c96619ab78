// SIFT keypoint detector: difference-of-Gaussian scale space with three
// scales per octave, quadratic sub-pixel/sub-scale interpolation, principal
// curvature edge rejection, 36-bin orientation histograms and 4x4x8 gradient
// descriptors (Lowe, "Distinctive image features from scale-invariant
// keypoints", IJCV 2004).
//
// A self-contained toolkit in plain style: free functions over its own float
// image record, memory carved from pools of 2048-byte blocks that are given
// up as a whole at the end of every run, and constant parameters.
//
// Threads: the pools, the quadratic fit's work matrix and the row scratch
// belong to the calling thread, so runs on different threads proceed at once
// and never see each other's memory; one thread runs one detection at a time.
// A pool block carved on one thread must be freed on that thread.
//
// Determinism: every result follows one fixed order of single-precision
// operations (double only where noted in the .cpp), so the same pixels always
// give the same keypoints, in the same order, bit for bit. Build with
// -ffp-contract=off so no fused multiply-add changes a rounding.
#pragma once

#include <list>
#include <vector>

// ---------------------------------------------------------------------------
// Parameters. Those typed float or int are single-precision values; the
// double ones are compared with float quantities in double.

constexpr int Scales = 3;                 // scale steps per octave
constexpr float InitSigma = 1.6f;         // blur of every octave's base image, in octave pixels
constexpr float PeakThreshInit = 0.04f;   // contrast threshold before division by Scales
constexpr float PeakThresh = PeakThreshInit / Scales;  // in float, as every run computed it
constexpr float EdgeEigenRatio = 10.0f;   // largest accepted ratio of principal curvatures
constexpr int OriBins = 36;               // orientation histogram bins
constexpr float OriSigma = 1.5f;          // orientation window, in keypoint scales
constexpr double OriHistThresh = 0.8;     // secondary peaks kept down to this fraction
constexpr int IndexSize = 4;              // descriptor cells per side
constexpr int OriSize = 8;                // orientation bins per cell
constexpr float IndexSigma = 1.0f;        // descriptor window, in half descriptor widths
constexpr double MaxIndexVal = 0.2;       // clamp of unit descriptor entries
constexpr int MagFactor = 3;              // descriptor cell width, in keypoint scales
constexpr double GaussTruncate = 4.0;     // Gaussian kernels reach this many sigmas
constexpr int DescriptorLength = IndexSize * IndexSize * OriSize;  // 128

// Octaves continue while the base image has at least this many rows and columns.
constexpr int MinOctaveSize = 13;
// Extrema are sought at least this many pixels from every edge.
constexpr int ScanBorder = 5;
// Pool numbers.
constexpr int IMAGE_POOL = 1;
constexpr int KEY_POOL = 2;
constexpr int PoolBlockSize = 2048;

// ---------------------------------------------------------------------------
// Records

// A float image: row_ptrs[r] points to the first pixel of row r; all rows lie
// in one block of rows x cols floats, row after row.
struct LoweImageSt {
  int rows;
  int cols;
  float** row_ptrs;
};
using LoweImage = LoweImageSt*;

// A keypoint under construction (keypoint pool); a run's keypoints form a
// list whose head is the most recently made one.
struct LoweKeySt {
  float row;    // in the run's base-image coordinates
  float col;
  float scale;  // blur standard deviation, in base-image pixels
  float ori;    // radians in [-pi, pi], counter-clockwise, y up
  unsigned char* descriptor;  // DescriptorLength bytes, keypoint pool
  LoweKeySt* next;
};
using LoweKey = LoweKeySt*;

// A keypoint handed out by a run. `descriptor` is a malloc'd block of
// DescriptorLength bytes owned by whoever receives the record (free() it).
struct KeypointSt {
  float row;
  float col;
  float scale;
  float ori;
  unsigned char* descriptor;
};

// ---------------------------------------------------------------------------
// Whole runs

// Runs the detector on `image` (pixel values expected in [0, 1]) and appends
// one record per keypoint to `keys`, newest keypoint first. With double_image
// 0 the input is only copied; otherwise a doubled copy is the base image.
// The input is never changed. Returns 0.
int getKeypointsFromLoweImage(std::vector<KeypointSt>& keys, LoweImageSt* image,
                              int double_image);

// The same run; `keys` is emptied first.
int get_keypointst_list(std::list<KeypointSt>& keys, LoweImageSt* image, int double_image);

// ---------------------------------------------------------------------------
// Memory pools: chains of 2048-byte blocks (larger requests get a block of
// their own, carved from the thread's image pages when it is 64 KiB or more).
// A failed allocation ends the process through the abort handler.

void* MallocPool(int size, int pool);
void FreeStoragePool(int pool);
// The image memory of the calling thread's runs (the pages its large pool
// blocks are carved from, and the blur's scratch) stays with the thread for
// its next run, so that run touches no fresh pages, until the thread ends or
// calls this. Frees the pools too.
void ReleaseDetectorStorage();

// ---------------------------------------------------------------------------
// Image operations (pixels from the given pool or the image pool)

LoweImage CreateLoweImage(int rows, int cols, int pool);
float** AllocMatrix(int rows, int cols, int pool);
LoweImage CopyLoweImage(LoweImage image, int pool);
LoweImage HalfLoweImageSize(LoweImage image);   // pixel (r, c) = source (2r, 2c)
LoweImage DoubleSize(LoweImage image);          // (2 rows - 2) x (2 cols - 2), bilinear
void SubtractLoweImage(LoweImage a, LoweImage b);  // a -= b
void GradOriLoweImages(LoweImage image, LoweImage grad, LoweImage ori);
void GaussianBlur(LoweImage image, float sigma);
// Kernel of GaussianBlur: fills kernel[0 .. ksize-1] (room for 100 taps) and
// returns ksize.
int GaussianKernel(float sigma, float* kernel);
void ConvHorizontal(LoweImage image, const float* kernel, int ksize);
void ConvVertical(LoweImage image, const float* kernel, int ksize);
// buffer[i] = sum_k kernel[k] * buffer[i + k] for i < rsize, taps summed five
// at a time, then two, then one.
void ConvBufferFast(float* buffer, const float* kernel, int rsize, int ksize);

// ---------------------------------------------------------------------------
// Detection steps, in calling order

void OctaveKeypoints(LoweImage image, LoweImage* nextImage, float step, LoweKey* keys);
void FindMaxMin(LoweImage* dogs, LoweImage* blur, float step, LoweKey* keys);
bool LocalMaxMin(float val, LoweImage dog, int row, int col);
bool NotOnEdge(LoweImage dog, int r, int c);
void InterpKeyPoint(LoweImage* dogs, int s, int r, int c, LoweImage grad, LoweImage ori,
                    LoweImage map, float step, LoweKey* keys, int movesRemain);
// Returns the interpolated peak value; offset = (scale, row, column).
float FitQuadratic(float offset[3], LoweImage* dogs, int s, int r, int c);
// Solves sq * x = solution in place (Gaussian elimination, partial pivoting).
void SolveLinearSystem(float* solution, float** sq, int size);
void AssignOriHist(LoweImage grad, LoweImage ori, float step, float scale, float row,
                   float col, LoweKey* keys);
void SmoothHistogram(float* hist, int bins);
float InterpPeak(float a, float b, float c);
void MakeKeypoint(LoweImage grad, LoweImage ori, float step, float scale, float row,
                  float col, float angle, LoweKey* keys);
void MakeKeypointSample(LoweKey key, LoweImage grad, LoweImage ori, float scale, float row,
                        float col);
void KeySample(float index[IndexSize][IndexSize][OriSize], LoweKey key, LoweImage grad,
               LoweImage ori, float scale, float row, float col);
void AddSample(float index[IndexSize][IndexSize][OriSize], LoweKey key, LoweImage grad,
               LoweImage orim, int r, int c, float rpos, float cpos, float rx, float cx);
void PlaceInIndex(float index[IndexSize][IndexSize][OriSize], float mag, float ori, float rx,
                  float cx);
void NormalizeVec(float* vec, int len);
