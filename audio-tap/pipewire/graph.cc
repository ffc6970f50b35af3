/*
 * Turns a snapshot of PipeWire's objects into the list of processes that play sound.
 * IdentifyClients first gives each client a kind and, for applications, a key;
 * ProcessTable::Update then groups clients by that key, marks the groups with a running playback
 * stream and gives each an object id that lasts from one update to the next. The lookups by object
 * or pid answer from the latest Update. The socket helpers at the end find and probe the server
 * without needing a graph.
 */
#include "pipewire/graph.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

namespace audiotap::pipewire {
namespace {

// The programs of the PipeWire daemons and session managers (pipewire-pulse runs as the
// pipewire binary).
bool IsDaemonBinary(const std::string& binary) {
  return binary == "pipewire" || binary == "pipewire-pulse" || binary == "wireplumber" ||
         binary == "pipewire-media-session";
}

std::optional<std::int32_t> ParsePid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int32_t pid = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, pid);
  // The whole text must be one positive number: "42" gives 42, while "42x", "0", "-3" and anything
  // above 2147483647 give nothing.
  if (error != std::errc() || at != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> Graph::Text(const Properties& props, const char* key) {
  auto found = props.find(key);
  if (found == props.end()) return std::nullopt;
  return found->second;
}

std::uint32_t Graph::NodeNamed(const std::string& name) const {
  for (const auto& [id, node] : nodes)
    if (Text(node.props, "node.name") == name) return id;
  // Id 0 is PipeWire's core object, so it can stand for "no such node".
  return 0;
}

std::vector<std::uint32_t> Graph::PortsOf(std::uint32_t node, bool output) const {
  std::vector<std::uint32_t> found;
  // Monitor ports are left out because a sink exposes them as outputs too, and they would pass for
  // a source's real ports.
  for (const auto& [id, port] : ports)
    if (port.node == node && port.output == output && !port.monitor) found.push_back(id);
  return found;
}

bool IsPlaybackStream(const NodeRecord& node) {
  return Graph::Text(node.props, "media.class") == "Stream/Output/Audio";
}

bool IsRecordingStream(const NodeRecord& node) {
  return Graph::Text(node.props, "media.class") == "Stream/Input/Audio";
}

std::map<std::uint32_t, ClientIdentity> IdentifyClients(const Graph& graph, std::int32_t ownPid) {
  // The daemons' pids: a connection that names a daemon's binary and whose own pid is the one
  // the server saw (a client of pipewire-pulse could name any binary, but not that pid).
  std::set<std::int32_t> daemons;
  // This needs a pass of its own: a client that came through a daemon may be visited before the
  // daemon's own connection.
  for (const auto& [id, client] : graph.clients) {
    std::optional<std::int32_t> secure = ParsePid(Graph::Text(client.props, "pipewire.sec.pid"));
    std::optional<std::int32_t> claimed =
        ParsePid(Graph::Text(client.props, "application.process.id"));
    std::optional<std::string> binary = Graph::Text(client.props, "application.process.binary");
    if (secure && claimed == secure && binary && IsDaemonBinary(*binary)) daemons.insert(*secure);
  }
  std::map<std::uint32_t, ClientIdentity> identities;
  for (const auto& [id, client] : graph.clients) {
    ClientIdentity& identity = identities[id];
    std::optional<std::int32_t> secure = ParsePid(Graph::Text(client.props, "pipewire.sec.pid"));
    std::optional<std::int32_t> claimed =
        ParsePid(Graph::Text(client.props, "application.process.id"));
    // The server sees the daemon's pid on everything that comes through pipewire-pulse. If the
    // daemon is 700, a client with secure pid 700 that claims 4321 is an application, while one
    // that claims 700 or nothing counts as the daemon.
    if (secure && daemons.count(*secure)) {
      if (!claimed || claimed == secure) {  // the daemon's own connection
        identity.kind = ClientIdentity::Kind::kDaemon;
        continue;
      }
      // An application connected through pipewire-pulse: its connections that claim one pid
      // and name one application are one process (a browser opens several); sandboxed
      // applications, which all claim pid 2, differ by their application.id.
      std::optional<std::string> application = Graph::Text(client.props, "application.id");
      // Claim 4321 with application.id "org.example.Player" gives "pulse:4321:org.example.Player".
      // Without an application.id the serial keeps the connection separate, since a bare pid could
      // merge unrelated sandboxed applications.
      identity.key = claimed && application
                         ? "pulse:" + std::to_string(*claimed) + ":" + *application
                         : "client:" + std::to_string(client.serial);
      identity.pid = claimed;
      continue;
    }
    if (secure && *secure == ownPid) {
      identity.kind = ClientIdentity::Kind::kOwn;
      continue;
    }
    if (secure) {
      identity.key = "pid:" + std::to_string(*secure);
      identity.pid = secure;
    } else {  // no peer credentials (another transport): the client alone
      // The serial is used rather than the id because PipeWire reuses ids, and a reused one would
      // pass a dead client's key to a new client.
      identity.key = "client:" + std::to_string(client.serial);
      identity.pid = claimed;
    }
  }
  return identities;
}

std::vector<ProcessInfo> ProcessTable::Update(
    const Graph& graph, const std::map<std::uint32_t, ClientIdentity>& identities) {
  struct Seen {
    std::uint64_t firstSerial = UINT64_MAX;
    ProcessInfo info;
  };
  std::map<std::string, Seen> seen;
  for (const auto& [id, client] : graph.clients) {
    auto identity = identities.find(id);
    if (identity == identities.end() || identity->second.kind != ClientIdentity::Kind::kApplication)
      continue;
    Seen& process = seen[identity->second.key];
    // The oldest connection describes the process, whatever order the clients are visited in: with
    // serials 57 and 41 under one key, 41 supplies the pid and name.
    if (client.serial < process.firstSerial) {
      process.firstSerial = client.serial;
      process.info.pid = identity->second.pid;
      std::optional<std::string> bundle = Graph::Text(client.props, "application.id");
      if (!bundle) bundle = Graph::Text(client.props, "application.process.binary");
      process.info.bundleId = bundle;
    }
  }
  for (const auto& [id, node] : graph.nodes) {
    if (!IsPlaybackStream(node) || !node.running) continue;
    std::optional<std::string> client = Graph::Text(node.props, "client.id");
    std::uint32_t clientId = 0;
    // A stream without a readable client.id cannot be tied to a process, so it is skipped.
    if (!client || std::from_chars(client->data(), client->data() + client->size(), clientId).ec !=
                       std::errc())
      continue;
    auto identity = identities.find(clientId);
    if (identity == identities.end()) continue;
    // Only application keys were gathered in seen, so a stream of a daemon or of this helper marks
    // nothing.
    if (auto process = seen.find(identity->second.key); process != seen.end())
      process->second.info.producingOutput = true;
  }

  std::map<std::string, ObjectId> objects;
  std::vector<std::pair<std::uint64_t, ProcessInfo>> ordered;
  pids_.clear();
  for (auto& [key, process] : seen) {
    auto known = objects_.find(key);
    // A key known from the previous update keeps its object id, so callers can hold on to it while
    // the process lives.
    ObjectId object = known != objects_.end() ? known->second : ids_.Next();
    objects[key] = object;
    pids_[key] = process.info.pid;
    process.info.object = object;
    ordered.emplace_back(process.firstSerial, process.info);
  }
  // Replacing the table forgets absent keys; a process that leaves for one update and returns gets
  // a new id.
  objects_ = std::move(objects);
  // The map runs in text order, where "pid:1000" precedes "pid:900"; sorting by first serial lists
  // the oldest process first.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProcessInfo> processes;
  for (auto& [serial, info] : ordered) processes.push_back(std::move(info));
  return processes;
}

std::optional<std::string> ProcessTable::KeyOf(ObjectId object) const {
  for (const auto& [key, id] : objects_)
    if (id == object) return key;
  return std::nullopt;
}

ObjectId ProcessTable::ObjectForPid(std::int32_t pid) const {
  // Processes without a pid never match. If two claim the same one, the first in key order is
  // returned.
  for (const auto& [key, id] : objects_)
    if (auto found = pids_.find(key); found != pids_.end() && found->second == pid) return id;
  return 0;
}

std::optional<std::string> CoreSocketPath() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  // An absolute PIPEWIRE_REMOTE needs no directory; a bare name such as "pipewire-1" is joined to
  // the first directory variable that is set and non-empty.
  if (name.front() == '/') return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
    if (const char* dir = std::getenv(variable); dir && *dir) return std::string(dir) + "/" + name;
  return std::nullopt;
}

bool SocketAnswers(const std::string& path) {
  sockaddr_un address{};
  // An overlong path is refused, not cut, since a cut one would name another socket; the strict
  // bound leaves room for the terminating zero.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result;
  do result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (result < 0 && errno == EINTR);
  ::close(fd);
  // A socket file left behind by a dead server refuses the connection, so connecting tells more
  // than checking that the file exists.
  return result == 0;
}

}  // namespace audiotap::pipewire
