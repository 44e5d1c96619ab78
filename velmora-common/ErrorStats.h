// Weighted residual accumulators and the residual measures of the alignment:
// rotation difference of two quaternions or rotation matrices, and the
// feature reprojection error of one picture pair.
//
// Every measure spreads its weight over its residuals so that one call adds
// exactly its weight to the total weight: an RMS over many calls is an
// average over calls (pairs), and the RMS of one call is the natural size of
// the error (pixels, or pixels per radian times an angle).
//
// Producers add through ErrorStats&, so one producer fills either
// accumulator: ErrorStats when only the RMS is wanted, ErrorVector when a
// least-squares minimiser needs the residuals themselves.
#pragma once

#include <vector>

#include <vw/Math/Matrix.h>
#include <vw/Math/Quaternion.h>

class MatchedPoint;
class RotatedSimpleCameraModel;
class SimpleCameraModel;

// Weighted sum of squares and total weight.
class ErrorStats {
 public:
  ErrorStats() = default;
  virtual ~ErrorStats() = default;
  ErrorStats(const ErrorStats&) = default;
  ErrorStats& operator=(const ErrorStats&) = default;

  // One residual of weight 1.
  virtual void add(double x);
  // One residual x of weight w: adds x*x*w and w.
  virtual void add(double x, double w);

  // sqrt(sum of squares / total weight); 0 when the total weight is 0.
  double rms() const;

  double m_sum_squares = 0;
  double m_total_weight = 0;
};

// ErrorStats that also keeps every residual, times the square root of its
// weight, in the order added: the squared norm of m_residuals equals
// m_sum_squares up to rounding.
class ErrorVector : public ErrorStats {
 public:
  void add(double x) override;
  void add(double x, double w) override;

  std::vector<double> m_residuals;
};

// ErrorStats that also keeps every residual and weight in the order added,
// so that residuals computed on several threads, each group into a record of
// its own, reach one accumulator afterwards in their original order:
// replay_into makes the calls the producers would have made there, and the
// sums come out the same, bit for bit.
class ErrorRecord : public ErrorStats {
 public:
  void add(double x) override;
  void add(double x, double w) override;

  // Empties the record, keeping its storage.
  void clear();
  // stats.add of every residual kept, in order, with the weight it came with.
  void replay_into(ErrorStats& stats) const;

 private:
  struct Entry {
    double x, w;
    double square;  // the term add(x, w) adds to the sum of squares
    bool weighted;  // added with a weight (else with weight 1 by add(x))
  };
  std::vector<Entry> m_entries;
};

// Three residuals (x, y, z of the rotation vector of q1 * conj(q2), each
// sqrt(3) * scale * component, weight weight / 3): their RMS is
// scale * angle. q and -q are the same rotation, so the angle is taken in
// [0, pi].
void compare_quaternions(const vw::math::Quaternion<double>& q1, const vw::math::Quaternion<double>& q2,
                         double scale, double weight, ErrorStats& stats);

// compare_quaternions on the quaternions of two 3x3 rotation matrices.
void compare_rotation_matrices(const vw::Matrix3x3& a, const vw::Matrix3x3& b, double scale, double weight,
                               ErrorStats& stats);

// Reprojection error of one picture pair: for each match, the ray of point1
// through camera a is projected by camera b and compared with point2. Adds
// l*dx*sqrt(2) and l*dy*sqrt(2) per match, each of weight weight / (2n), so
// the RMS of one call is the RMS distance in pixels of b. With robust on,
// l = (100 / q)^(1/4) for a squared distance q of 100 or more, so a match
// beyond 10 pixels counts linearly. No matches add nothing.
void add_feature_alignment_error(const RotatedSimpleCameraModel& a, const RotatedSimpleCameraModel& b,
                                 const std::vector<MatchedPoint>& matches, bool robust, ErrorStats& stats,
                                 double weight);

// The rays of the matches' first points in camera a's own frame (before its
// rotation): while only the rotations change, as in the head-model fit, they
// are computed once and the lens's inversion is not repeated.
std::vector<vw::Vector3> camera_space_rays(const SimpleCameraModel& a, const std::vector<MatchedPoint>& matches);

// add_feature_alignment_error with the rays of camera_space_rays(a, matches)
// and a's rotation: the same sums, bit for bit.
void add_feature_alignment_error(const vw::Matrix3x3& rotation_a, const std::vector<vw::Vector3>& rays,
                                 const RotatedSimpleCameraModel& b, const std::vector<MatchedPoint>& matches,
                                 bool robust, ErrorStats& stats, double weight);
