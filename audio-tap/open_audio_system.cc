#include "open_audio_system.h"

#include <cstdlib>

#include "coreaudio/core_audio_system.h"

namespace audiotap {

std::unique_ptr<AudioSystem> OpenAudioSystem() {
  const char* simulator = std::getenv("QUILLBEAM_AUDIOTAP_SIMULATOR");
  if (simulator && *simulator) return NewCoreAudioSystem();
  return NewCoreAudioSystem();  // the simulator's default path (see sim/state_file.h)
}

}  // namespace audiotap
