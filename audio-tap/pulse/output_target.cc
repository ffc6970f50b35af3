/*
 * Filled stamps the time of a fill, the next Sound judges that stamp to grow or shrink the extra,
 * and Frames adds the extra to a base set by the largest piece.
 */
#include "pulse/output_target.h"

#include <algorithm>

namespace audiotap::pulse {

void OutputTarget::Reset() { *this = OutputTarget(); }

void OutputTarget::Filled(std::uint64_t now) {
  filledAt_ = now;
  steadySince_ = now;
}

void OutputTarget::Sound(std::uint64_t now, std::size_t frames) {
  const bool piece = frames <= kLargestPieceFrames;
  if (piece) largestPiece_ = std::max(largestPiece_, frames);
  if (filledAt_ != 0 && now - filledAt_ < kLateUsec && piece) {
    // The fill stood in for this sound: the target is too small for this machine's timing.
    extra_ = std::min(extra_ + kStepFrames, kMaxExtraFrames);
    // If a shrink took the extra from 192 to 96, this growth restores 192, which becomes the
    // floor.
    if (shrunkLast_) floor_ = extra_;
    shrunkLast_ = false;
    steadySince_ = now;
  } else if (steadySince_ == 0) {
    steadySince_ = now;
  } else if (extra_ > floor_ && now - steadySince_ >= kShrinkUsec) {
    extra_ -= std::min(extra_ - floor_, kStepFrames);
    shrunkLast_ = true;
    steadySince_ = now;
  }
  // Cleared so that one fill grows the target at most once, however many pieces follow it within
  // the window.
  filledAt_ = 0;
}

std::size_t OutputTarget::Frames() const {
  // A largest piece of 1024 gives a base of 1264; pieces up to 240 leave it at 480.
  return std::max(kMinFrames, largestPiece_ + kMarginFrames) + extra_;
}

}  // namespace audiotap::pulse
