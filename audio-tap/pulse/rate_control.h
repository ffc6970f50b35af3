// The relay's output rate: how far from the nominal rate the output plays so that what the
// server holds for it stays at the target while the inputs' clock runs against the sink's.
//
// Every period the relay says how far, on average, what the server held was from the target.
// A correction plays that difference off (or builds it up) over the next second, at most 0.3 %
// off the nominal rate: a pitch change too small to hear or to move a tone out of a
// measurement's few hertz. A difference larger than the correction can play off (the clocks
// run further apart than 0.3 %) is summed into a drift term, which then holds the rate off by
// itself: up to 1.5 %, beyond a real clock's tens of ppm and the 1 % of a badly resampled
// source. Only the part beyond the correction's reach is summed, so within it the rate is the
// correction alone (and a tone keeps its pitch), and only once the difference has stayed beyond
// it, on the same side, for a second: a busy machine's uneven pieces, a stall or a late piece
// then move it not at all. It sums over six times the correction's time, so the two never
// swing against each other, and each period adds at most `maxStep` of difference.
//
// Plain arithmetic, apart from the streams, so that the loop can be checked against a model
// of two clocks.
#pragma once

namespace audiotap::pulse {

class RateControl {
 public:
  // `maxStep`: the most difference, in seconds of sound, one period adds to the drift term.
  explicit RateControl(double maxStep) : maxStep_(maxStep) {}

  // The output's offset from the nominal rate (0.01: 1 % faster) for the next period, after a
  // period of `period` seconds in which the server held on average `difference` seconds of
  // sound more than the target (negative: less).
  double Update(double difference, double period);
  // Forgets what it learnt: a new output, on a sink of another clock.
  void Reset();

  static constexpr double kCorrectionSeconds = 1.0;
  static constexpr double kMaxCorrection = 0.003;
  static constexpr double kDriftSeconds = 6.0;
  static constexpr int kSteadyPeriods = 4;
  static constexpr double kMaxDrift = 0.015;

 private:
  const double maxStep_;
  int beyondRun_ = 0;  // periods in a row the difference was beyond the correction's reach:
                       // > 0 above the target, < 0 below
  double drift_ = 0;   // the rate's offset the clocks' own difference needs
};

}  // namespace audiotap::pulse
