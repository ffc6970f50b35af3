// The relay's output target over a run of events: pieces of sound and fills of silence, at
// the times the relay would see them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pulse/output_target.h"

namespace audiotap::pulse {
namespace {

constexpr std::size_t kFramesPerMs = 48;

// One event every `everyMs` from `fromMs`, `count` times: a piece of `pieceMs` of sound, or
// (pieceMs 0) a fill, followed `soundAfterMs` later by a piece of 10 ms (none when negative).
struct Events {
  std::uint64_t fromMs, everyMs;
  int count;
  std::size_t pieceMs;
  int soundAfterMs;
};

std::size_t TargetAfter(const std::vector<Events>& runs) {
  OutputTarget target;
  for (const Events& run : runs)
    for (int i = 0; i < run.count; ++i) {
      const std::uint64_t at = (run.fromMs + run.everyMs * std::uint64_t(i)) * 1000;
      if (run.pieceMs > 0) {
        target.Sound(at, run.pieceMs * kFramesPerMs);
        continue;
      }
      target.Filled(at);
      if (run.soundAfterMs >= 0)
        target.Sound(at + std::uint64_t(run.soundAfterMs) * 1000, 10 * kFramesPerMs);
    }
  return target.Frames() / kFramesPerMs;
}

TEST(OutputTargetTest, GrowsForLateSoundAndShrinksBackWhenNoneIsLate) {
  // Ten seconds of sound in 10 ms pieces, as PulseAudio delivers them.
  const Events steady{0, 10, 1000, 10, -1};
  struct Case {
    const char* what;
    std::vector<Events> runs;
    std::size_t targetMs;
  } cases[] = {
      {"nothing yet: the minimum", {}, 10},
      {"10 ms pieces: the piece and the margin", {steady}, 15},
      {"a quantum of about 21 ms at once (pipewire-pulse)", {{0, 21, 100, 21, -1}}, 26},
      {"a backlog after a stall is not a piece", {steady, {10000, 10, 1, 300, -1}}, 15},
      {"three fills that late sound came right after", {steady, {10000, 100, 3, 0, 5}}, 21},
      {"a fill with the sound far behind it does not grow it", {steady, {10000, 100, 3, 0, 50}}, 15},
      {"a fill then a pause: no sound came after it", {steady, {10000, 100, 3, 0, -1}}, 15},
      {"growth stops at its bound", {steady, {10000, 20, 40, 0, 2}}, 15 + 30},
      // Three steps grown, then 25 s of sound with no fill: two steps back (one each 10 s).
      {"shrinks a step each 10 s without a fill",
       {steady, {10000, 100, 3, 0, 5}, {10300, 10, 2500, 10, -1}}, 17},
      // One step back after 10 s; then a fill whose sound came 15 ms later, so the target
      // does not grow, but the next step back waits 10 s from the fill (which the last 9 s
      // of sound do not reach; without the fill a step would go at 30.2 s).
      {"a fill postpones the shrinking",
       {steady, {10000, 100, 3, 0, 5}, {10300, 10, 1500, 10, -1}, {25305, 1, 1, 0, -1},
        {25320, 10, 900, 10, -1}},
       19},
      {"never below the base", {steady, {10000, 100, 1, 0, 5}, {10200, 10, 6000, 10, -1}}, 15},
      // Three steps grown; one back at 20.2 s; a fill at 20.5 s grows it again: that step
      // back was one too many, and 30 s more of sound leave the target where it is (without
      // the floor three steps would go, back to 15).
      {"a fill right after a step back stops the shrinking there",
       {steady, {10000, 100, 3, 0, 5}, {10300, 10, 1000, 10, -1}, {20500, 1, 1, 0, 5},
        {20600, 10, 3000, 10, -1}},
       21},
      // Grown again by load above that level, it shrinks back down to it.
      {"above the floor it shrinks as before",
       {steady, {10000, 100, 3, 0, 5}, {10300, 10, 1000, 10, -1}, {20500, 1, 1, 0, 5},
        {20600, 100, 2, 0, 5}, {20800, 10, 3000, 10, -1}},
       21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TargetAfter(c.runs), c.targetMs);
  }
}

TEST(OutputTargetTest, ANewOutputStartsFromTheBase) {
  OutputTarget target;
  target.Sound(1000, 10 * kFramesPerMs);
  target.Filled(2000);
  target.Sound(3000, 20 * kFramesPerMs);
  ASSERT_EQ(target.Frames(), (20 + 5 + 2) * kFramesPerMs);
  target.Reset();
  EXPECT_EQ(target.Frames(), OutputTarget::kMinFrames);
  EXPECT_EQ(target.LargestPiece(), 0u);
}

}  // namespace
}  // namespace audiotap::pulse
