#include "pulse/process_registry.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace audiotap::pulse {

std::optional<std::int32_t> ParseProcessId(const std::string& text) {
  std::int32_t pid = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, pid);
  if (text.empty() || error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<ProcessInfo> ProcessRegistry::Update(const ServerSnapshot& snapshot,
                                                 std::uint32_t ownClient) {
  std::vector<ClientRecord> clients = snapshot.clients;
  std::sort(clients.begin(), clients.end(),
            [](const ClientRecord& a, const ClientRecord& b) { return a.index < b.index; });

  std::set<std::uint32_t> playingClients;
  for (const PlaybackRecord& stream : snapshot.playback)
    if (!stream.corked) playingClients.insert(stream.client);

  std::vector<ProcessInfo> processes;
  std::map<std::int32_t, std::size_t> slot;  // pid -> index into processes
  std::map<std::int32_t, bool> hasApplicationId;
  for (const ClientRecord& client : clients) {
    if (client.index == ownClient || !client.processId) continue;
    std::optional<std::int32_t> pid = ParseProcessId(*client.processId);
    if (!pid) continue;

    auto [at, isNew] = slot.try_emplace(*pid, processes.size());
    if (isNew) {
      ProcessInfo info;
      info.pid = *pid;
      processes.push_back(info);
      hasApplicationId[*pid] = false;
    }
    ProcessInfo& process = processes[at->second];
    // The first client that names the application wins; a binary name only fills a gap.
    if (client.applicationId && !client.applicationId->empty() && !hasApplicationId[*pid]) {
      process.bundleId = client.applicationId;
      hasApplicationId[*pid] = true;
    } else if (!process.bundleId && client.processBinary && !client.processBinary->empty()) {
      process.bundleId = client.processBinary;
    }
    if (playingClients.count(client.index)) process.producingOutput = true;
  }

  std::map<std::int32_t, ObjectId> kept;
  for (ProcessInfo& process : processes) {
    auto known = objects_.find(*process.pid);
    process.object = known != objects_.end() ? known->second : ids_.Next();
    kept.emplace(*process.pid, process.object);
  }
  objects_ = std::move(kept);
  return processes;
}

ObjectId ProcessRegistry::ObjectForPid(std::int32_t pid) const {
  auto found = objects_.find(pid);
  return found == objects_.end() ? 0 : found->second;
}

std::optional<std::int32_t> ProcessRegistry::PidOf(ObjectId object) const {
  for (const auto& [pid, known] : objects_)
    if (known == object) return pid;
  return std::nullopt;
}

ObjectId DeviceRegistry::ObjectFor(std::uint32_t sourceIndex, const std::string& name) {
  auto [at, isNew] = objects_.try_emplace({sourceIndex, name}, 0);
  if (isNew) at->second = ids_.Next();
  return at->second;
}

}  // namespace audiotap::pulse
