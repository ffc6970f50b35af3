/*
 * Feeds hand-written server snapshots to the process registry and checks which processes, names,
 * playing states and object ids come out; no sound server runs. A table covers single snapshots,
 * each with a new registry. The other two tests send several snapshots through one registry, since
 * an id's life shows only across updates: it stays while the application has a client, and ends
 * with the last one. Lookups by pid, client and object are checked after the update they depend
 * on, because each update replaces what was connected before.
 */
#include "pulse/process_registry.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <pulse/def.h>

namespace audiotap::pulse {
namespace {

// Index of the reader's own client, which Update leaves out. Other clients in these snapshots must
// not use 9, or they would be skipped as well.
constexpr std::uint32_t kOwn = 9;

// What one process should look like, compared by position, so the order of the list is checked
// too. Object ids are left out: the tests rely on their being nonzero, distinct and stable, not on
// their values.
struct Expected {
  std::int32_t pid;
  std::optional<std::string> bundleId;
  bool producing;
};

struct MappingCase {
  const char* name;
  // Clients first, then streams; a stream is its client's index and whether it is corked, so {3,
  // false} is client 3 playing.
  ServerSnapshot snapshot;
  std::vector<Expected> processes;
};

// The pid is text, as the client states it, so the table can hold values that are no number. An
// empty application id counts like an absent one: client 4 with "" is named by its binary,
// "other".
ClientRecord Client(std::uint32_t index, std::optional<std::string> pid,
                    std::optional<std::string> appId = {}, std::optional<std::string> binary = {}) {
  return {index, std::move(pid), std::move(appId), std::move(binary)};
}

TEST(ProcessRegistryTest, MapsClientsAndStreamsToProcesses) {
  // In the browser row, client 2 has no application id and joins client 5's process of pid 300;
  // one uncorked stream is enough to make that process play. Among the unusable pids, "12x" is not
  // cut to 12, and "99999999999" is beyond the 32-bit maximum of 2147483647.
  const MappingCase cases[] = {
      {"application id names the process, before the binary",
       {{Client(3, "100", "org.example.Player", "player")}, {{3, false}}},
       {{100, "org.example.Player", true}}},
      {"the binary names a process without application id",
       {{Client(3, "100", std::nullopt, "player"), Client(4, "101", "", "other")}, {}},
       {{100, "player", false}, {101, "other", false}}},
      {"nothing names it",
       {{Client(3, "100")}, {}},
       {{100, std::nullopt, false}}},
      {"clients without a usable pid are no processes",
       {{Client(1, std::nullopt, "a"), Client(2, "abc", "b"), Client(3, "-5", "c"),
         Client(4, "12x", "d"), Client(5, "", "e"), Client(6, "0", "f"),
         Client(7, "99999999999", "g")},
        {{1, false}}},
       {}},
      {"the reader's own connection is skipped, its process's other clients are not",
       {{Client(kOwn, "200", "com.quillbeam.audiotap"), Client(kOwn + 1, "200", "helper.other")},
        {{kOwn, false}}},
       {{200, "helper.other", false}}},
      {"clients of one pid are one process that plays when any of its streams plays",
       {{Client(5, "300", "org.example.Browser"), Client(2, "300", std::nullopt, "browser")},
        {{5, false}, {2, true}, {2, false}}},
       {{300, "org.example.Browser", true}}},
      {"sandboxed applications that claim one pid are apart by their application ids",
       {{Client(3, "2", "org.example.A"), Client(4, "2", "org.example.B")}, {{4, false}}},
       {{2, "org.example.A", false}, {2, "org.example.B", true}}},
      {"a client without an application id joins the first named process of its pid, which "
       "comes first since that client connected first",
       {{Client(2, "2", std::nullopt, "helper"), Client(5, "2", "org.example.B"),
         Client(6, "2", "org.example.A")},
        {{2, false}}},
       {{2, "org.example.B", true}, {2, "org.example.A", false}}},
      {"a corked stream or a module's stream makes nobody play",
       {{Client(2, "400", "a"), Client(3, "401", "b")}, {{2, true}, {PA_INVALID_INDEX, false}}},
       {{400, "a", false}, {401, "b", false}}},
  };
  for (const MappingCase& test : cases) {
    SCOPED_TRACE(test.name);
    // New for each case, since a registry remembers the processes of earlier updates.
    ObjectIds ids;
    ProcessRegistry registry(ids);
    std::vector<ProcessInfo> got = registry.Update(test.snapshot, kOwn);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), test.processes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pid, test.processes[i].pid);
      EXPECT_EQ(got[i].bundleId, test.processes[i].bundleId);
      EXPECT_EQ(got[i].producingOutput, test.processes[i].producing);
      // Zero is the lookups' answer for "no such process", so no process may have it.
      EXPECT_NE(got[i].object, 0u);
      EXPECT_EQ(registry.PidOf(got[i].object), test.processes[i].pid);
      // The first process listed with a pid is the one that pid names.
      auto first = std::find_if(got.begin(), got.end(),
                                [&](const ProcessInfo& p) { return p.pid == test.processes[i].pid; });
      EXPECT_EQ(registry.ObjectForPid(test.processes[i].pid), first->object);
    }
    for (std::size_t i = 0; i < got.size(); ++i)
      for (std::size_t j = i + 1; j < got.size(); ++j) EXPECT_NE(got[i].object, got[j].object);
  }
}

TEST(ProcessRegistryTest, ObjectIdsAreStableWhileConnectedAndNeverReused) {
  // Both registries draw from this one source, which is what keeps a device's id from equalling a
  // process's.
  ObjectIds ids;
  ProcessRegistry processes(ids);
  DeviceRegistry devices(ids);

  auto first = processes.Update({{Client(1, "10", "a"), Client(2, "20", "b")}, {}}, kOwn);
  ASSERT_EQ(first.size(), 2u);
  ObjectId a = first[0].object, b = first[1].object;
  EXPECT_NE(a, b);
  ObjectId mic = devices.ObjectFor(7, "virtual_mic");
  EXPECT_NE(mic, a);
  EXPECT_NE(mic, b);
  EXPECT_EQ(devices.ObjectFor(7, "virtual_mic"), mic);
  EXPECT_NE(devices.ObjectFor(8, "virtual_mic"), mic);  // made again: another device

  // Process 10 reconnects with another client and stays the same object; 20 leaves.
  auto second = processes.Update({{Client(5, "10", "a")}, {}}, kOwn);
  ASSERT_EQ(second.size(), 1u);
  // The client index went from 1 to 5, yet the id held: it follows the pid and application, not
  // the connection.
  EXPECT_EQ(second[0].object, a);
  EXPECT_EQ(processes.ObjectForPid(20), 0u);

  // 20 comes back: a new object, unlike any id given before.
  auto third = processes.Update({{Client(5, "10", "a"), Client(6, "20", "b")}, {}}, kOwn);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].object, a);
  // The device's id is among the old ones, as it comes from the same source.
  for (ObjectId old : {a, b, mic}) EXPECT_NE(third[1].object, old);
  EXPECT_EQ(processes.ObjectForPid(20), third[1].object);
  EXPECT_EQ(processes.ObjectForPid(30), 0u);
}

// A tap follows the streams of its process's clients: each client maps to its own
// application's object, which stays while any client of that application is connected.
TEST(ProcessRegistryTest, ClientsMapToTheirApplicationsObjectAcrossReconnections) {
  ObjectIds ids;
  ProcessRegistry registry(ids);
  auto first = registry.Update({{Client(1, "2", "org.example.A"), Client(2, "2", "org.example.B"),
                                 Client(3, "2", std::nullopt, "a-helper")},
                                {}},
                               kOwn);
  ASSERT_EQ(first.size(), 2u);
  const ObjectId a = first[0].object, b = first[1].object;
  EXPECT_EQ(registry.ObjectOfClient(1), a);
  EXPECT_EQ(registry.ObjectOfClient(2), b);
  // Client 3 names no application, so it falls to A, the first named process of pid 2.
  EXPECT_EQ(registry.ObjectOfClient(3), a);
  EXPECT_EQ(registry.ObjectOfClient(kOwn), 0u);

  // A reconnects under another client; B leaves, and its client maps to nothing.
  auto second = registry.Update({{Client(7, "2", "org.example.A")}, {}}, kOwn);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].object, a);
  EXPECT_EQ(registry.ObjectOfClient(7), a);
  EXPECT_EQ(registry.ObjectOfClient(2), 0u);
  // An object that left has no pid at all, while a client that left maps to 0.
  EXPECT_EQ(registry.PidOf(b), std::nullopt);
}

}  // namespace
}  // namespace audiotap::pulse
