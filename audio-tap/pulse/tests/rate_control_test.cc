// The relay's rate control in a loop with a model of two clocks: the inputs deliver
// (1 + skew) seconds of sound for each second the sink plays, the output is played at the rate
// the control sets, and what the server holds beyond the target grows by the difference. The
// control sees that through a busy machine's measurement (pieces late or early by a few ms).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "pulse/rate_control.h"

namespace audiotap::pulse {
namespace {

constexpr double kPeriod = 0.25;    // seconds, as the relay paces
constexpr int kPeriods = 240;       // a minute
constexpr int kSettledFrom = 160;   // the last 20 s
constexpr double kMaxStep = 0.010;  // the relay's slack: 10 ms

// What the control sees besides the true difference in one period, in seconds; `noise` is a
// fixed pseudo-random sequence in [-0.5, 0.5).
using Disturbance = std::function<double(int period, double noise)>;

struct Outcome {
  double settledOffset = 0;      // the mean rate offset over the last 20 s
  double largestOffset = 0;      // over the whole minute
  double settledDifference = 0;  // the largest true difference over the last 20 s, in seconds
};

Outcome RunLoop(double skew, const Disturbance& disturbance) {
  RateControl control(kMaxStep);
  std::uint32_t seed = 12345;
  double difference = 0;
  double offset = 0;
  Outcome outcome;
  for (int period = 0; period < kPeriods; ++period) {
    difference += (skew - offset) * kPeriod;
    seed = seed * 1103515245u + 12345u;
    const double noise = double(seed >> 8) / double(1u << 24) - 0.5;
    offset = control.Update(difference + disturbance(period, noise), kPeriod);
    outcome.largestOffset = std::max(outcome.largestOffset, std::abs(offset));
    if (period >= kSettledFrom) {
      outcome.settledOffset += offset / (kPeriods - kSettledFrom);
      outcome.settledDifference = std::max(outcome.settledDifference, std::abs(difference));
    }
  }
  return outcome;
}

TEST(RateControlTest, HoldsTheLagAgainstAClockOffsetAndIgnoresWhatDoesNotLast) {
  const double kCorrection = RateControl::kMaxCorrection;
  const double kLimit = RateControl::kMaxCorrection + RateControl::kMaxDrift;
  const double kUnbounded = std::numeric_limits<double>::infinity();
  const Disturbance none = [](int, double) { return 0.0; };
  const Disturbance uneven = [](int, double noise) { return 0.004 * noise; };
  struct Case {
    const char* what;
    double skew;
    Disturbance disturbance;
    double offset, tolerance;  // expected settled offset
    double largestOffset;      // at most, over the minute
    double difference;         // settled, at most
  } cases[] = {
      // Within the correction's reach the rate is the correction alone: no drift is learnt.
      {"inputs 0.2 % fast", 0.002, none, 0.002, 1e-4, kCorrection, 0.003},
      // A 1 % offset is learnt, and the lag comes back to within a few ms of the target.
      {"inputs 1 % fast, uneven pieces", 0.01, uneven, 0.01, 5e-4, kLimit, 0.005},
      {"inputs 1 % slow, uneven pieces", -0.01, uneven, -0.01, 5e-4, kLimit, 0.005},
      // Beyond what any real clock needs the rate goes no further: the relay drops frames.
      {"inputs 3 % fast", 0.03, none, kLimit, 1e-9, kLimit, kUnbounded},
      // A busy machine: pieces 20 ms late for three periods in every six (pipewire-pulse's
      // quantum is about that). Nothing lasts, so the rate never leaves the correction's reach.
      {"late pieces, clocks matched", 0, [](int period, double) { return period % 6 < 3 ? 0.020 : 0.0; },
       0, 1e-3, kCorrection, 0.020},
      // The helper stalled for 0.75 s (the relay drops the backlog after): nothing is learnt.
      {"a stall, clocks matched", 0, [](int period, double) { return period >= 40 && period < 43 ? 0.3 : 0.0; },
       0, 1e-9, kCorrection, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = RunLoop(c.skew, c.disturbance);
    EXPECT_NEAR(outcome.settledOffset, c.offset, c.tolerance);
    EXPECT_LE(outcome.largestOffset, c.largestOffset + 1e-12);
    EXPECT_LE(outcome.settledDifference, c.difference);
  }
}

TEST(RateControlTest, ANewOutputStartsFromTheNominalRate) {
  RateControl control(kMaxStep);
  for (int period = 0; period < 40; ++period) control.Update(0.05, kPeriod);
  ASSERT_GT(control.Update(0.0, kPeriod), 0.0) << "no drift was learnt";
  control.Reset();
  EXPECT_EQ(control.Update(0.0, kPeriod), 0.0);
}

}  // namespace
}  // namespace audiotap::pulse
