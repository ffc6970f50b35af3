// A test's own connection to a sound server, for setting it up and looking at it. Every call
// waits for the server's answer and throws when there is none.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pulse/pulse_connection.h"

namespace audiotap::testing {

class PulseControl {
 public:
  // Connects at once; throws when `server` does not answer before `deadline`.
  PulseControl(const std::string& server, std::chrono::steady_clock::time_point deadline);

  std::uint32_t LoadModule(const std::string& name, const std::string& arguments);
  // Takes a module away, and what it made with it: a sink or source "unplugged".
  void UnloadModule(std::uint32_t index);
  // Return once the server reports `name` as its default; throw when it does not by then.
  void SetDefaultSink(const std::string& name) { SetDefault(name, /*sink=*/true, Deadline()); }
  void SetDefaultSource(const std::string& name) { SetDefault(name, /*sink=*/false, Deadline()); }
  // Sets both, and returns once the server reports both at once: a session manager settling
  // one may undo the other meanwhile. A restarting session manager may take longer than an
  // answer's usual time, hence the deadline.
  void SetDefaults(const std::string& sink, const std::string& source,
                   std::chrono::steady_clock::time_point deadline);
  // Makes the server drop the connection of client `index`, as `pactl kill-client` does.
  void KillClient(std::uint32_t index);

  struct Defaults {
    std::string sink, source;
  };
  Defaults ReadDefaults();

  // What the server holds now: module arguments, sink and source names, the pid each client
  // claims, and the client of every stream (playback and record).
  struct Inventory {
    std::vector<std::string> moduleArguments, sinks, sources;
    std::map<std::string, std::string> descriptions;  // of sources, by name
    std::map<std::uint32_t, std::string> clientPids;
    std::vector<std::uint32_t> streamClients;
    // The streams of the clients that claim `pid`.
    int StreamsOf(int pid) const;
    bool HasClientOf(int pid) const;
    // What is left of the helper's device `uid`: the modules marked with it and the sinks and
    // sources named after it, for a failure message; empty when nothing is.
    std::string PartsOfDevice(const std::string& uid) const;
  };
  Inventory ReadInventory();

 private:
  void SetDefault(const std::string& name, bool sink, std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point Deadline() const;
  pulse::Connection connection_;
};

}  // namespace audiotap::testing
