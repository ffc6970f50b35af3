/*
 * Turns one snapshot of clients and streams into a list of processes, and answers lookups about it
 * until the next snapshot. Update works on its own sorted copy of the clients: it gives each
 * usable client a key of pid and application id, orders the keys by their lowest client index,
 * then carries object ids over from the previous round or draws new ones. The lookups read tables
 * that Update rebuilds. Sources get their ids from a separate table that snapshots do not touch.
 */
#include "pulse/process_registry.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace audiotap::pulse {

// from_chars skips no whitespace and takes no plus sign, so " 12" fails; "12a" stops before the
// end and "2147483648" is out of range. A minus sign does parse, hence the test for pid <= 0.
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

  struct Member {
    // Points into the local `clients`, which must not be sorted or resized from here on.
    const ClientRecord* client;
    std::int32_t pid;
  };
  std::vector<Member> members;
  for (const ClientRecord& client : clients) {
    if (client.index == ownClient || !client.processId) continue;
    if (std::optional<std::int32_t> pid = ParseProcessId(*client.processId))
      members.push_back({&client, *pid});
  }
  auto named = [](const ClientRecord& client) {
    return client.applicationId && !client.applicationId->empty();
  };

  // The processes that application ids make, then every client's place among them.
  std::map<std::int32_t, ProcessKey> firstNamed;  // pid -> its first named process
  // A pass of its own, because a nameless client may come before the named one: with client 3 (pid
  // 40, no id) and client 8 (pid 40, "a"), both end up under {40, "a"}, whose first client is 3.
  for (const Member& member : members)
    if (named(*member.client))
      firstNamed.try_emplace(member.pid, ProcessKey{member.pid, *member.client->applicationId});
  std::map<std::uint32_t, ProcessKey> keyOfClient;
  std::map<ProcessKey, std::uint32_t> firstClient;  // process -> its first client's index
  for (const Member& member : members) {
    ProcessKey key{member.pid, ""};
    if (named(*member.client))
      key.applicationId = *member.client->applicationId;
    else if (auto found = firstNamed.find(member.pid); found != firstNamed.end())
      key = found->second;
    firstClient.try_emplace(key, member.client->index);  // members go in client order
    keyOfClient[member.client->index] = key;
  }

  std::vector<std::pair<std::uint32_t, ProcessKey>> order;
  for (const auto& [key, first] : firstClient) order.emplace_back(first, key);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ProcessInfo> processes;
  std::map<ProcessKey, std::size_t> slot;
  std::map<ProcessKey, ObjectId> kept;
  byPid_.clear();
  for (const auto& [first, key] : order) {
    ProcessInfo info;
    info.pid = key.pid;
    if (!key.applicationId.empty()) info.bundleId = key.applicationId;
    auto known = objects_.find(key);
    info.object = known != objects_.end() ? known->second : ids_.Next();
    kept.emplace(key, info.object);
    byPid_.emplace_back(key.pid, info.object);
    slot.emplace(key, processes.size());
    processes.push_back(info);
  }
  clients_.clear();
  for (const Member& member : members) {
    const ProcessKey& key = keyOfClient[member.client->index];
    ProcessInfo& process = processes[slot.at(key)];
    clients_[member.client->index] = process.object;
    // A binary name only fills the gap of a process that no client names.
    if (!process.bundleId && member.client->processBinary && !member.client->processBinary->empty())
      process.bundleId = member.client->processBinary;
    if (playingClients.count(member.client->index)) process.producingOutput = true;
  }
  // Replacing the map rather than merging into it forgets the keys absent from this snapshot, so a
  // returning process draws a new id.
  objects_ = std::move(kept);
  return processes;
}

ObjectId ProcessRegistry::ObjectForPid(std::int32_t pid) const {
  for (const auto& [claimed, object] : byPid_)
    if (claimed == pid) return object;
  // 0 can stand for none because ids start at 100.
  return 0;
}

std::optional<std::int32_t> ProcessRegistry::PidOf(ObjectId object) const {
  for (const auto& [claimed, known] : byPid_)
    if (known == object) return claimed;
  return std::nullopt;
}

ObjectId ProcessRegistry::ObjectOfClient(std::uint32_t client) const {
  auto found = clients_.find(client);
  return found == clients_.end() ? 0 : found->second;
}

ObjectId DeviceRegistry::ObjectFor(std::uint32_t sourceIndex, const std::string& name) {
  // The 0 is a placeholder: inserting first means an id is drawn only for a new pair.
  auto [at, isNew] = objects_.try_emplace({sourceIndex, name}, 0);
  if (isNew) at->second = ids_.Next();
  return at->second;
}

}  // namespace audiotap::pulse
