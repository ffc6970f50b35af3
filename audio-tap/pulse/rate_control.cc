/*
 * Adds a clamped proportional correction to a summed drift, which keeps its value while the
 * difference is within the correction's reach.
 */
#include "pulse/rate_control.h"

#include <algorithm>
#include <cstdlib>

namespace audiotap::pulse {

double RateControl::Update(double difference, double period) {
  const double correction =
      std::clamp(difference / kCorrectionSeconds, -kMaxCorrection, kMaxCorrection);
  // Exactly zero within reach, as kCorrectionSeconds is 1.0; a rounding remainder would count
  // towards a run.
  const double beyond = difference - correction * kCorrectionSeconds;
  if (beyond > 0)
    beyondRun_ = beyondRun_ > 0 ? beyondRun_ + 1 : 1;
  else if (beyond < 0)
    beyondRun_ = beyondRun_ < 0 ? beyondRun_ - 1 : -1;
  else
    beyondRun_ = 0;
  // A steady 0.005 s leaves 0.002 beyond: from the fourth 0.25 s period on, each adds 0.002 * 0.25
  // / 6, about 0.00008.
  if (std::abs(beyondRun_) >= kSteadyPeriods)
    drift_ = std::clamp(drift_ + std::clamp(beyond, -maxStep_, maxStep_) * std::min(period, 1.0) /
                                     (kCorrectionSeconds * kDriftSeconds),
                        -kMaxDrift, kMaxDrift);
  return correction + drift_;
}

void RateControl::Reset() {
  beyondRun_ = 0;
  drift_ = 0;
}

}  // namespace audiotap::pulse
