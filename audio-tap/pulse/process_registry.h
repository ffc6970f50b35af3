// How the clients and playback streams of a sound server become the audio system's processes.
//
// Kept apart from the libpulse plumbing so that the mapping (who counts as a process, which
// text is its bundle id, when it produces output, which object id it keeps) is tested on plain
// records without a server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_system.h"

namespace audiotap::pulse {

// One client connection as the server describes it. Texts are valid UTF-8.
struct ClientRecord {
  std::uint32_t index = 0;
  std::optional<std::string> processId;      // application.process.id, as the client claims it
  std::optional<std::string> applicationId;  // application.id
  std::optional<std::string> processBinary;  // application.process.binary
};

// One playback stream (sink input).
struct PlaybackRecord {
  std::uint32_t client = 0;  // PA_INVALID_INDEX for streams that modules own
  bool corked = false;
};

// One round of answers from the server.
struct ServerSnapshot {
  std::vector<ClientRecord> clients;
  std::vector<PlaybackRecord> playback;
};

// Hands out object ids for processes and devices alike. They only grow, so an id is never
// given to a second object while the helper runs.
class ObjectIds {
 public:
  ObjectId Next() { return next_++; }

 private:
  ObjectId next_ = 100;
};

// The pid a client claims, when it is a whole positive decimal number that fits.
std::optional<std::int32_t> ParseProcessId(const std::string& text);

// A process as the server shows it: the pid its clients claim, and the application.id they
// give (empty when none). Sandboxed applications all claim the same pid (Flatpak's pid 2), so
// the pid alone would merge them into one; their application ids keep them apart.
struct ProcessKey {
  std::int32_t pid = 0;
  std::string applicationId;
  bool operator<(const ProcessKey& other) const {
    return std::tie(pid, applicationId) < std::tie(other.pid, other.applicationId);
  }
};

class ProcessRegistry {
 public:
  explicit ProcessRegistry(ObjectIds& ids) : ids_(ids) {}

  // The processes of one snapshot, in the order their first client connected. `ownClient`
  // is the reader's own connection, which is never a process. Clients that claim one pid and
  // give one application id are one process; a client of that pid that gives none belongs to
  // the pid's first process that has one (a helper process of the application, say), else to
  // a process of its own. A process keeps its object id for as long as every snapshot shows a
  // client of it; one that vanished and comes back is a new object.
  std::vector<ProcessInfo> Update(const ServerSnapshot& snapshot, std::uint32_t ownClient);

  // The first object claiming `pid` as of the latest Update; 0 when no connected client has
  // that pid.
  ObjectId ObjectForPid(std::int32_t pid) const;
  // The pid `object` claims as of the latest Update; nothing when it is gone.
  std::optional<std::int32_t> PidOf(ObjectId object) const;
  // The process whose client is `client`, as of the latest Update; 0 for none.
  ObjectId ObjectOfClient(std::uint32_t client) const;

 private:
  ObjectIds& ids_;
  // Of the latest snapshot.
  std::map<ProcessKey, ObjectId> objects_;
  std::vector<std::pair<std::int32_t, ObjectId>> byPid_;  // in the order of the processes
  std::map<std::uint32_t, ObjectId> clients_;
};

// Devices (sources) by their server index and name: the same source keeps its id; a source
// made again later under the same name is another object.
class DeviceRegistry {
 public:
  explicit DeviceRegistry(ObjectIds& ids) : ids_(ids) {}
  ObjectId ObjectFor(std::uint32_t sourceIndex, const std::string& name);

 private:
  ObjectIds& ids_;
  std::map<std::pair<std::uint32_t, std::string>, ObjectId> objects_;
};

}  // namespace audiotap::pulse
