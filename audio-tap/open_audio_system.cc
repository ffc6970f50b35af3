/*
 * Chooses the backend by a fixed order of preference: simulator, then PipeWire if its socket
 * accepts a connection, then libpulse. The last is returned without being probed, so its failure
 * shows only when CheckSupport is called.
 */
#include "open_audio_system.h"

#include <cstdlib>

#include "coreaudio/core_audio_system.h"
#include "pipewire/graph.h"
#include "pipewire/pipewire_system.h"
#include "pulse/sound_server_system.h"

namespace audiotap {
namespace {

// libpulse, chosen when no PipeWire answered: when the sound server does not answer either,
// "hello" names both addresses tried.
class SoundServerAfterPipeWire : public pulse::SoundServerSystem {
 public:
  explicit SoundServerAfterPipeWire(std::string pipewireTried)
      : SoundServerSystem(Options{}), pipewireTried_(std::move(pipewireTried)) {}

  Support CheckSupport() override {
    Support support = SoundServerSystem::CheckSupport();
    // Only the failure reason is extended; a supported result passes through unchanged.
    if (!support.supported) support.reason += "; and no PipeWire answers at " + pipewireTried_;
    return support;
  }

 private:
  const std::string pipewireTried_;
};

}  // namespace

std::unique_ptr<AudioSystem> OpenAudioSystem() {
  const char* simulator = std::getenv("QUILLBEAM_AUDIOTAP_SIMULATOR");
  if (simulator && *simulator) return NewCoreAudioSystem();
  std::optional<std::string> socket = pipewire::CoreSocketPath();
  if (socket && pipewire::SocketAnswers(*socket))
    return std::make_unique<pipewire::PipeWireSystem>(pipewire::PipeWireSystem::Options{*socket});
  // With no socket path there was nothing to probe, so the text says why in place of an address.
  return std::make_unique<SoundServerAfterPipeWire>(
      socket.value_or("pipewire-0 (no runtime directory is set)"));
}

}  // namespace audiotap
