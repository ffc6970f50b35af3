// The audio processes the helper knows of, as the latest poll saw them, and the choices made
// from them: which never to list or tap, which to tap for an application, what "list" shows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_system.h"

namespace audiotap {

// A process counts as producing output when its last output is at most this old.
constexpr double kProducingWindowMs = 5000;

// True when lastOutputMs is a real time (above 0) no more than kProducingWindowMs before now.
bool ProducedWithinWindow(double lastOutputMs, double now);

struct ProcessEntry {
  std::int32_t pid = -1;                // -1 when the read failed
  std::optional<std::string> bundleId;  // kept when a later poll cannot read it
  double lastOutputMs = 0.0;            // last poll that saw output (ms since 2001); 0 = never
};

// The processes that are never listed or tapped: the helper's own, and the host's by pid or by
// bundle-id prefix (its helpers carry ids that extend its own).
struct Exclusions {
  pid_t selfPid = 0;
  pid_t hostPid = 0;
  std::optional<std::string> hostBundleId;  // learnt from the host's pid when not given

  bool Excludes(const ProcessEntry& entry) const;
};

class ProcessTable {
 public:
  explicit ProcessTable(Exclusions exclusions) : exclusions_(std::move(exclusions)) {}

  // Takes in one successful reading of every process: updates entries, adds new ones, drops
  // those that are gone, and learns the host's bundle id from its pid once.
  void Merge(const std::vector<ProcessInfo>& processes, double now);

  bool Contains(ObjectId object) const { return entries_.contains(object); }

  // The latest producer of exactly `bundleId` within the window, other than `avoid`; 0 for none.
  ObjectId ChooseProducer(const std::string& bundleId, ObjectId avoid, double now) const;

  // The "list" items: every process not excluded, heard most recently first, never heard last.
  nlohmann::json SourceItems(double now) const;

  const Exclusions& exclusions() const { return exclusions_; }
  const std::map<ObjectId, ProcessEntry>& entries() const { return entries_; }

 private:
  Exclusions exclusions_;
  std::map<ObjectId, ProcessEntry> entries_;
};

// One "list" item: objectId, pid, bundleId (or null), producingOutput, lastOutputMsAgo (-1 when
// never heard).
nlohmann::json SourceItem(ObjectId object, const ProcessEntry& entry, double now);

// The order of "list": by lastOutputMsAgo, smallest first, never heard (-1) last.
bool HeardMoreRecently(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace audiotap
