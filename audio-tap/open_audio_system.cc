#include "open_audio_system.h"

#include <cstdlib>

#include "coreaudio/core_audio_system.h"
#include "pulse/sound_server_system.h"

namespace audiotap {

std::unique_ptr<AudioSystem> OpenAudioSystem() {
  const char* simulator = std::getenv("QUILLBEAM_AUDIOTAP_SIMULATOR");
  if (simulator && *simulator) return NewCoreAudioSystem();
  return std::make_unique<pulse::SoundServerSystem>(pulse::SoundServerSystem::Options{});
}

}  // namespace audiotap
