/*
 * Keeps a per-object record of when each audio process was last heard, and answers queries from
 * it. Merge folds in a poll's reading; ChooseProducer and SourceItems then filter and rank the
 * entries against the caller's `now`, which must be on the same millisecond clock as Merge's.
 * Exclusions are applied at query time, so a host bundle id learnt late also hides entries stored
 * before it.
 */
#include "process_table.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "log.h"

namespace audiotap {

using nlohmann::json;

bool ProducedWithinWindow(double lastOutputMs, double now) {
  return lastOutputMs > 0 && now - lastOutputMs <= kProducingWindowMs;
}

bool Exclusions::Excludes(const ProcessEntry& entry) const {
  if (entry.pid == selfPid) return true;
  if (hostPid != 0 && entry.pid == hostPid) return true;
  // An empty host id is ruled out first, since every string starts with the empty one and all
  // entries with a bundle id would be excluded.
  return hostBundleId && !hostBundleId->empty() && entry.bundleId &&
         entry.bundleId->starts_with(*hostBundleId);
}

void ProcessTable::Merge(const std::vector<ProcessInfo>& processes, double now) {
  std::unordered_set<ObjectId> present;
  present.reserve(processes.size());
  for (const ProcessInfo& seen : processes) {
    present.insert(seen.object);
    std::int32_t pid = seen.pid.value_or(-1);
    // Once set, the id is never replaced, so later polls skip this branch.
    if (!exclusions_.hostBundleId && pid == exclusions_.hostPid && seen.bundleId) {
      exclusions_.hostBundleId = seen.bundleId;
      Log("host bundle id resolved from parent pid " + std::to_string(exclusions_.hostPid) + ": " +
          *seen.bundleId);
    }
    ProcessEntry& entry = entries_[seen.object];  // a new entry starts never heard
    entry.pid = pid;
    if (seen.bundleId) entry.bundleId = seen.bundleId;
    if (seen.producingOutput) entry.lastOutputMs = now;
  }
  // Dropping an entry also drops its last output time: an object that returns in a later poll
  // counts as never heard.
  std::erase_if(entries_, [&](const auto& item) { return !present.contains(item.first); });
}

ObjectId ProcessTable::ChooseProducer(const std::string& bundleId, ObjectId avoid, double now) const {
  ObjectId chosen = 0;
  double best = 0;
  for (const auto& [object, entry] : entries_) {
    if (exclusions_.Excludes(entry) || entry.bundleId != bundleId || object == avoid) continue;
    double t = entry.lastOutputMs;
    // The strict comparison keeps the first of equal times, which is the lowest object id in map
    // order.
    if (ProducedWithinWindow(t, now) && t > best) {
      chosen = object;
      best = t;
    }
  }
  return chosen;
}

json ProcessTable::SourceItems(double now) const {
  json items = json::array();
  for (const auto& [object, entry] : entries_)
    if (!exclusions_.Excludes(entry)) items.push_back(SourceItem(object, entry, now));
  // Entries heard in the same poll tie, and the stable sort leaves them in object id order.
  std::stable_sort(items.begin(), items.end(), HeardMoreRecently);
  return items;
}

json SourceItem(ObjectId object, const ProcessEntry& entry, double now) {
  bool heard = entry.lastOutputMs > 0;
  return {{"objectId", object},
          {"pid", entry.pid},
          {"bundleId", entry.bundleId ? json(*entry.bundleId) : json(nullptr)},
          {"producingOutput", ProducedWithinWindow(entry.lastOutputMs, now)},
          {"lastOutputMsAgo",
           heard ? static_cast<std::int64_t>(std::llround(now - entry.lastOutputMs)) : std::int64_t{-1}}};
}

bool HeardMoreRecently(const json& a, const json& b) {
  std::int64_t x = a.at("lastOutputMsAgo").get<std::int64_t>();
  std::int64_t y = b.at("lastOutputMsAgo").get<std::int64_t>();
  // Two never-heard items must both compare false, as the sort needs a strict order; -1 against
  // 300 is false, 300 against -1 true.
  if (x < 0) return false;
  if (y < 0) return true;
  return x < y;
}

}  // namespace audiotap
