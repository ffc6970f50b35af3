// Picks the audio system the helper runs on, once, at start-up.
#pragma once

#include <memory>

#include "audio_system.h"

namespace audiotap {

// QUILLBEAM_AUDIOTAP_SIMULATOR set and non-empty: the Core Audio operations over the simulated
// system in that file. Otherwise the user's sound server through libpulse (PULSE_SERVER, else
// the session's socket); it is never started here.
std::unique_ptr<AudioSystem> OpenAudioSystem();

}  // namespace audiotap
