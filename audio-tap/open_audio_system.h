// Picks the audio system the helper runs on, once, at start-up.
#pragma once

#include <memory>

#include "audio_system.h"

namespace audiotap {

// QUILLBEAM_AUDIOTAP_SIMULATOR set and non-empty: the Core Audio operations over the simulated
// system in that file. Otherwise PipeWire natively when its core socket answers
// (PIPEWIRE_REMOTE, else pipewire-0 under XDG_RUNTIME_DIR); else the user's sound server
// through libpulse (PULSE_SERVER, else the session's socket). No server is ever started here.
std::unique_ptr<AudioSystem> OpenAudioSystem();

}  // namespace audiotap
