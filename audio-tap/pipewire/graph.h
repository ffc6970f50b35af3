// What the PipeWire registry shows, as plain records, and how its clients become the audio
// system's processes.
//
// Kept apart from libpipewire so that the mapping (who is a process, which pid it has, which
// clients are one process, who is a daemon) is tested on records without a server.
//
// How clients are told apart. The server writes pipewire.sec.pid from the socket's peer, so a
// native client cannot lie about it; an application's own application.process.id can say
// anything (sandboxed applications all say 2). But every client of pipewire-pulse connects
// through pipewire-pulse, so its pipewire.sec.pid is pipewire-pulse's: such clients are one
// process when they claim one pid and name one application.id (sandboxed applications, which
// all claim pid 2, name different ones), else each client is a process of its own; the pid is
// the one they claim (the only one there is). A native client is keyed by its pipewire.sec.pid, so an application's several
// connections are one process. The daemons (pipewire, pipewire-pulse, WirePlumber) are never
// processes: their own connections carry their binary and their own pid.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_system.h"

namespace audiotap::pipewire {

using Properties = std::map<std::string, std::string>;

struct ClientRecord {
  std::uint64_t serial = 0;  // object.serial: never reused, unlike the global id
  Properties props;
};

struct NodeRecord {
  std::uint64_t serial = 0;
  Properties props;
  bool running = false;  // the node's state, for streams whose info was read
};

struct PortRecord {
  std::uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  std::string channel;  // audio.channel: "FL", "MONO", …
};

struct LinkRecord {
  std::uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
};

// Everything the registry has announced and not yet removed, by global id.
struct Graph {
  std::map<std::uint32_t, ClientRecord> clients;
  std::map<std::uint32_t, NodeRecord> nodes;
  std::map<std::uint32_t, PortRecord> ports;
  std::map<std::uint32_t, LinkRecord> links;
  // node.names, from the "default" metadata
  std::optional<std::string> defaultSource, defaultSink;

  // The text of `key` on a node or client; nothing when absent.
  static std::optional<std::string> Text(const Properties& props, const char* key);
  // The node named `name`; 0 when none.
  std::uint32_t NodeNamed(const std::string& name) const;
  // A node's ports of one direction, monitor ports left out, in global id order.
  std::vector<std::uint32_t> PortsOf(std::uint32_t node, bool output) const;
};

// Who a client is, as the helper sees it.
struct ClientIdentity {
  enum class Kind { kApplication, kDaemon, kOwn } kind = Kind::kApplication;
  std::string key;  // clients with one key are one process
  std::optional<std::int32_t> pid;
};

// Reads every client of `graph` at once (a client's identity depends on the others: which
// pids are the daemons'). `ownPid` is the reader's own process.
std::map<std::uint32_t, ClientIdentity> IdentifyClients(const Graph& graph, std::int32_t ownPid);

// An application's playback stream: what a tap takes up.
bool IsPlaybackStream(const NodeRecord& node);
// A recording stream (an application's input), such as a host's recorder on the device.
bool IsRecordingStream(const NodeRecord& node);

// Hands out object ids. They only grow, so an id is never given to a second object while the
// helper runs.
class ObjectIds {
 public:
  ObjectId Next() { return next_++; }

 private:
  ObjectId next_ = 100;
};

// Hands out process object ids by key: a process keeps its id for as long as every reading
// shows a client with its key; one that vanished and comes back is a new object.
class ProcessTable {
 public:
  explicit ProcessTable(ObjectIds& ids) : ids_(ids) {}
  // The processes of one reading, in the order their first client connected.
  std::vector<ProcessInfo> Update(const Graph& graph,
                                  const std::map<std::uint32_t, ClientIdentity>& identities);
  // The key of `object` as of the latest Update; nothing when it is gone.
  std::optional<std::string> KeyOf(ObjectId object) const;
  // The object with `pid` as of the latest Update; 0 when none.
  ObjectId ObjectForPid(std::int32_t pid) const;

 private:
  ObjectIds& ids_;
  std::map<std::string, ObjectId> objects_;
  std::map<std::string, std::optional<std::int32_t>> pids_;
};

// The PipeWire core socket a client connects to, as libpipewire finds it: PIPEWIRE_REMOTE
// (a path, or a name under the runtime directory), else "pipewire-0" under
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. Nothing when no runtime directory is known.
std::optional<std::string> CoreSocketPath();

// Whether something accepts connections at that socket (a listening PipeWire): the helper
// chooses its audio system by this, and never starts a server.
bool SocketAnswers(const std::string& path);

}  // namespace audiotap::pipewire
