/*
 * Checks the weighted error accumulators. ErrorStats sums weight times residual squared, along
 * with the total weight, and reports the RMS from those two sums. ErrorVector also keeps each
 * residual multiplied by the square root of its weight. ErrorRecord keeps its additions and
 * replays them in the same order into any accumulator, and can be cleared for reuse. The rotation
 * and feature-match comparison functions add their errors into whichever of these they are given.
 */
#include "velmora-common/ErrorStats.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "velmora-common/MatchedPoint.h"
#include "velmora-common/SimpleCameraModel.h"

namespace {

using vw::math::Quaternion;

TEST(ErrorStats, AccumulatesWeightedSquaresAndReportsRms) {
  ErrorStats stats;
  EXPECT_EQ(stats.rms(), 0.0);
  // A zero weight adds nothing, so both sums stay 0 and rms() must give 0 rather than dividing by
  // a zero weight.
  stats.add(3, 0);
  EXPECT_EQ(stats.m_sum_squares, 0.0);
  EXPECT_EQ(stats.rms(), 0.0);
  // The one-argument add uses weight 1: 3² × 1 = 9, then 2² × 3 = 12, so the sum is 21 over a
  // weight of 0 + 1 + 3 = 4.
  stats.add(3);
  stats.add(2, 3);
  EXPECT_DOUBLE_EQ(stats.m_sum_squares, 9 + 12);
  EXPECT_DOUBLE_EQ(stats.m_total_weight, 4);
  EXPECT_DOUBLE_EQ(stats.rms(), std::sqrt(21.0 / 4));
}

TEST(ErrorStats, ErrorVectorKeepsResidualsScaledBySquareRootOfWeight) {
  ErrorVector v;
  ErrorStats& base = v;  // producers add through the base class
  base.add(3);
  // The stored residual is 3 × sqrt(4) = 6, and its square 36 equals 4 × 3². The zero-weight add
  // below still stores an entry, a zero, so each add call keeps one slot.
  base.add(3, 4);
  base.add(5, 0);
  ASSERT_EQ(v.m_residuals.size(), 3u);
  EXPECT_EQ(v.m_residuals[0], 3.0);
  EXPECT_EQ(v.m_residuals[1], 6.0);
  EXPECT_EQ(v.m_residuals[2], 0.0);
  EXPECT_DOUBLE_EQ(v.m_sum_squares, 9 + 36);
  EXPECT_DOUBLE_EQ(v.m_total_weight, 5);
}

Quaternion<double> about_z(double angle) {
  return vw::math::axis_angle_to_quaternion(vw::Vector3(0, 0, 1), angle);
}

// Values whose sums depend on the order of the additions: a record played
// into an accumulator must give exactly what adding there directly gives.
TEST(ErrorStats, ErrorRecordReplaysTheSameSumsBitForBit) {
  // The magnitudes range from 1e-6-weighted 1e8 down to 1e-5, so rounding makes the sums depend on
  // the order in which they are added.
  const double xs[] = {1e8, 0.1, -3.3e-5, 7.25, 1e-3, -2e7, 0.3};
  const double ws[] = {1e-6, 1, 1.0 / 3, 0, 2.5, 1e3, 1.0 / 7};
  // Every third index uses the one-argument add, so a record must replay both overloads
  // faithfully.
  auto produce = [&](ErrorStats& stats, int from, int to) {
    for (int i = from; i < to; ++i) {
      if (i % 3 == 0)
        stats.add(xs[i]);
      else
        stats.add(xs[i], ws[i]);
    }
  };
  ErrorStats direct;
  ErrorVector direct_vector;
  produce(direct, 0, 7);
  produce(direct_vector, 0, 7);
  // Two producers' records, played in order, twice: the second time after
  // clear, as a fit's next evaluation reuses its records.
  ErrorRecord first, second;
  // The second round shows that clear() empties a record, so the earlier round's entries are not
  // replayed again.
  for (int round = 0; round < 2; ++round) {
    first.clear();
    second.clear();
    produce(first, 0, 4);
    produce(second, 4, 7);
    ErrorStats replayed;
    ErrorVector replayed_vector;
    for (const ErrorRecord* record : {&first, &second}) {
      record->replay_into(replayed);
      record->replay_into(replayed_vector);
    }
    // Exact equality, not a tolerance: a replay must repeat the additions in the same order.
    EXPECT_EQ(replayed.m_sum_squares, direct.m_sum_squares) << "round " << round;
    EXPECT_EQ(replayed.m_total_weight, direct.m_total_weight) << "round " << round;
    EXPECT_EQ(replayed_vector.m_sum_squares, direct_vector.m_sum_squares) << "round " << round;
    EXPECT_EQ(replayed_vector.m_residuals, direct_vector.m_residuals) << "round " << round;
  }
  // The record is an accumulator itself.
  ErrorStats tail;
  produce(tail, 4, 7);
  // After the last clear, second holds only indices 4 to 6, so its own RMS equals that of tail.
  EXPECT_EQ(second.rms(), tail.rms());
}

TEST(ErrorStats, CompareQuaternionsMeasuresTheRotationVector) {
  const Quaternion<double> identity(1, 0, 0, 0);
  ErrorVector v;
  // The relative rotation is 0.1 about z; scaled by 100 it becomes (0, 0, 10). Each of the three
  // components carries a third of the weight 1, so the RMS is 10.
  compare_quaternions(about_z(0.1), identity, 100, 1, v);
  ASSERT_EQ(v.m_residuals.size(), 3u);
  // Stored residuals carry sqrt(1/3): 10*sqrt(3) * sqrt(1/3) = 10.
  EXPECT_NEAR(v.m_residuals[0], 0, 1e-12);
  EXPECT_NEAR(v.m_residuals[1], 0, 1e-12);
  EXPECT_NEAR(v.m_residuals[2], 10, 1e-9);
  EXPECT_NEAR(v.rms(), 10, 1e-9);
  EXPECT_DOUBLE_EQ(v.m_total_weight, 1);

  ErrorStats self;
  // Equal rotations give a zero sum but still add the whole weight of 2.5.
  compare_quaternions(about_z(0.3), about_z(0.3), 100, 2.5, self);
  EXPECT_EQ(self.m_sum_squares, 0.0);
  EXPECT_DOUBLE_EQ(self.m_total_weight, 2.5);
}

TEST(ErrorStats, CompareQuaternionsTakesTheShortWayRound) {
  const Quaternion<double> q = about_z(0.7);
  ErrorStats same;
  // q and -q describe one rotation, so the error must be about 0 and not a full turn.
  compare_quaternions(q, -q, 100, 1, same);  // one rotation, two signs
  EXPECT_NEAR(same.rms(), 0, 1e-9);

  // 0.1 apart, with the product's real part negative: 0.1, not 2*pi - 0.1.
  ErrorVector near;
  // The angles 0.05 and -0.05 differ by 0.1. The sign flip makes the quaternion product's real
  // part negative, and the expected 0.1 shows the sign is folded back.
  compare_quaternions(about_z(0.05), -about_z(-0.05), 1, 1, near);
  EXPECT_NEAR(near.rms(), 0.1, 1e-12);
  EXPECT_NEAR(near.m_residuals[2], 0.1, 1e-12);

  ErrorStats half_turn;
  // A half turn is the longest case: both ways round are π, so the RMS is π with scale 1.
  compare_quaternions(about_z(std::numbers::pi), Quaternion<double>(1, 0, 0, 0), 1, 1, half_turn);
  EXPECT_NEAR(half_turn.rms(), std::numbers::pi, 1e-12);
}

TEST(ErrorStats, CompareRotationMatricesGoesThroughTheirQuaternions) {
  ErrorVector v;
  // The rotation of 0.2 is scaled by 50, giving 10 on the z component.
  compare_rotation_matrices(about_z(0.2).rotation_matrix(), vw::math::identity_matrix<3>(), 50, 1, v);
  EXPECT_NEAR(v.rms(), 10, 1e-9);
  EXPECT_NEAR(v.m_residuals[2], 10, 1e-9);
}

// A 1000 × 800 camera with a nonzero k1 and the identity rotation, so pixel-to-ray mapping
// includes distortion.
RotatedSimpleCameraModel camera() {
  RotatedSimpleCameraModel c;
  c.pixel_size = vw::Vector2i(1000, 800);
  c.center_pixel = vw::Vector2(500, 400);
  c.fl_in_pixels = 1200;
  c.k1 = 0.02;
  c.rotation = vw::math::identity_matrix<3>();
  return c;
}

MatchedPoint match(vw::Vector2 p1, vw::Vector2 p2) {
  MatchedPoint m;
  m.point1 = p1;
  m.point2 = p2;
  return m;
}

TEST(ErrorStats, FeatureErrorIsTheRmsReprojectionDistance) {
  const RotatedSimpleCameraModel a = camera(), b = camera();
  const vw::Vector2 p(620, 310);
  // Two equal cameras send p back to itself, which the ASSERT confirms before offsets are applied.
  const vw::Vector2 landed = b.point_to_pixel(a.pixel_to_vector(p));
  ASSERT_NEAR((landed - p).norm(), 0, 1e-6);

  // Here q is the squared offset length. (3, 4) gives q = 25 and (6, 8) gives q = 100, where the
  // factor is 1. (12, 16) gives q = 400, and the robust factor is the fourth root of 0.25, about
  // 0.7071, while the non-robust one stays 1.
  struct Case {
    bool robust;
    vw::Vector2 offset;  // landed - point2
    double factor;       // expected l
  } cases[] = {
      {false, vw::Vector2(3, 4), 1.0},
      {true, vw::Vector2(3, 4), 1.0},
      {true, vw::Vector2(6, 8), 1.0},  // q = 100: both branches agree
      {true, vw::Vector2(12, 16), std::sqrt(std::sqrt(0.25))},
      {false, vw::Vector2(12, 16), 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "robust " << c.robust << " offset " << c.offset);
    ErrorVector v;
    // point2 is landed − offset, so the residual landed − point2 equals the offset.
    add_feature_alignment_error(a, b, {match(p, landed - c.offset)}, c.robust, v, 1.0);
    ASSERT_EQ(v.m_residuals.size(), 2u);
    // Stored residuals: l * d * sqrt(2) * sqrt(1/2) = l * d.
    EXPECT_NEAR(v.m_residuals[0], c.factor * c.offset.x(), 1e-6);
    EXPECT_NEAR(v.m_residuals[1], c.factor * c.offset.y(), 1e-6);
    EXPECT_NEAR(v.rms(), c.factor * c.offset.norm(), 1e-6);
    EXPECT_DOUBLE_EQ(v.m_total_weight, 1);
  }
  // Checks the expected factor used in the table above.
  EXPECT_NEAR(std::sqrt(std::sqrt(0.25)), 0.7071, 1e-4);
}

TEST(ErrorStats, FeatureErrorAveragesOverMatchesAndAddsTheWholeWeightOnce) {
  RotatedSimpleCameraModel a = camera(), b = camera();
  b.rotation = about_z(0.01).rotation_matrix();
  std::vector<MatchedPoint> matches;
  double sum = 0;
  for (int i = 0; i < 5; ++i) {
    const vw::Vector2 p(200 + 100 * i, 150 + 90 * i);
    const vw::Vector2 off(i, -2 * i);
    // The offsets (i, −2i) have squared norm 5i², summing to 150 over five matches. The RMS is
    // therefore sqrt(150 / 5) = sqrt(30), and weight 3 is added once rather than per match.
    matches.push_back(match(p, b.point_to_pixel(a.pixel_to_vector(p)) - off));
    sum += off.squaredNorm();
  }
  ErrorStats stats;
  add_feature_alignment_error(a, b, matches, false, stats, 3.0);
  EXPECT_DOUBLE_EQ(stats.m_total_weight, 3.0);
  EXPECT_NEAR(stats.rms(), std::sqrt(sum / 5), 1e-6);

  ErrorVector none;
  // An empty match list adds no residuals and no weight.
  add_feature_alignment_error(a, b, {}, false, none, 1.0);
  EXPECT_TRUE(none.m_residuals.empty());
  EXPECT_EQ(none.m_total_weight, 0.0);
}

}  // namespace
