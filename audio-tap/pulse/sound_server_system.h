// The audio system of a Linux desktop: the user's sound server, read through libpulse.
// PulseAudio and PipeWire (through pipewire-pulse) both speak its protocol, so this one
// implementation serves both.
//
// What the server shows becomes the audio system like this: a process is an application
// process with a client connected (the pid the client claims); its bundle id is the client's
// application.id, else its application.process.binary; it produces output while one of its
// playback streams is uncorked. The default input device is the default source unless that
// source is a sink's monitor (a monitor is no microphone); a device's UID is its source name.
// The helper's own connection is never a process.
//
// Each read is one round of queries answered together (one snapshot), and a lost server is
// connected again on the next call, so a poll after the server came back works again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "audio_system.h"
#include "pulse/process_registry.h"
#include "pulse/pulse_connection.h"

namespace audiotap::pulse {

class SoundServerSystem : public AudioSystem {
 public:
  struct Options {
    // A libpulse server string; nothing means libpulse's default (PULSE_SERVER, else the
    // socket under XDG_RUNTIME_DIR).
    std::optional<std::string> server;
    // How long one round with the server may take before the call fails.
    std::chrono::milliseconds timeout{5000};
  };

  explicit SoundServerSystem(Options options);

  Support CheckSupport() override;
  ProcessList ListProcesses() override;
  TapResult ProcessForPid(std::int32_t pid) override;
  InputDeviceInfo DefaultInputDevice() override;

  TapResult CreateTap(const TapRequest& request) override;
  std::optional<std::string> TapUid(ObjectId tap) override;
  Status DestroyTap(ObjectId tap) override;
  AggregateResult CreateAggregate(const AggregateRequest& request) override;
  DeviceFormat AggregateFormat(ObjectId device) override;
  Status DestroyAggregate(ObjectId device) override;

  DeviceList DevicesWithUid(const std::string& uid) override;

 private:
  Connection::Deadline NextDeadline() const;
  // One round of client and playback-stream queries, mapped to processes.
  ProcessList ReadProcessesLocked();

  const std::chrono::milliseconds timeout_;
  Connection connection_;
  // Guarded by the connection's lock, which every public method holds throughout.
  ObjectIds ids_;
  ProcessRegistry processes_{ids_};
  DeviceRegistry devices_{ids_};
};

}  // namespace audiotap::pulse
