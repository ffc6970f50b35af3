// How much sound the server should hold queued for the relay's output: the smallest amount
// that keeps it from running dry on this machine's timing, since every frame held is lag.
//
// The base is the largest piece the inputs deliver as sound flows, plus a margin, and never
// below a minimum: a piece arrives all at once, so the server must hold what plays until the
// next one. A machine's timing adds to that: each time silence had to fill in (the server was
// about to run dry) and the late sound came right after, the target grows by a step, up to a
// bound. A machine can also be busy for a while only: a clock offset being learnt, a start, a
// burst of load. So after a stretch of sound with no fill the target shrinks back by a step,
// and a fill whose growth undoes a step back shows the step was one too many: the target
// never shrinks below that level again, so a machine that needs it hears that one fill (a
// click in the recording), not one every few tens of seconds.
//
// Plain arithmetic on the times the relay reports (microseconds of pa_rtclock_now), so that it
// can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audiotap::pulse {

class OutputTarget {
 public:
  // In frames at the relay's rate (48 kHz).
  static constexpr std::size_t kMinFrames = 480;           // 10 ms
  static constexpr std::size_t kMarginFrames = 240;        // 5 ms
  // A write larger than this is a backlog (the helper stalled), not a piece of flowing sound
  // (pipewire-pulse delivers a graph quantum, about 21 ms, at once).
  static constexpr std::size_t kLargestPieceFrames = 1200;  // 25 ms
  static constexpr std::size_t kStepFrames = 96;            // 2 ms
  static constexpr std::size_t kMaxExtraFrames = 1440;      // 30 ms
  // Sound that comes this soon after a fill is what the fill stood in for.
  static constexpr std::uint64_t kLateUsec = 8000;
  // Sound for this long with no fill shrinks the target by a step.
  static constexpr std::uint64_t kShrinkUsec = 10000000;

  // A new output: nothing learnt.
  void Reset();
  // Silence filled in at `now`: the server was about to run dry and no sound was there.
  void Filled(std::uint64_t now);
  // `frames` of sound were written at `now`.
  void Sound(std::uint64_t now, std::size_t frames);

  std::size_t Frames() const;
  // The largest piece of flowing sound so far.
  std::size_t LargestPiece() const { return largestPiece_; }

 private:
  std::uint64_t filledAt_ = 0;  // when silence last filled in; 0: not since the last sound
  std::uint64_t steadySince_ = 0;  // since when no fill (nor a change of the target) came
  std::size_t largestPiece_ = 0;
  std::size_t extra_ = 0;
  std::size_t floor_ = 0;     // the extra a shrink went below and a fill brought back
  bool shrunkLast_ = false;   // the last change of the target was a step back
};

}  // namespace audiotap::pulse
