// The helper's audio system on the Core Audio operations of core_audio.h: turns selectors,
// byte buffers and four-character statuses into processes, devices, taps and aggregates.
#pragma once

#include <memory>

#include "audio_system.h"

namespace audiotap {

std::unique_ptr<AudioSystem> NewCoreAudioSystem();

}  // namespace audiotap
