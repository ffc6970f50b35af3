/*
 * Builds the "list" answer: each process in gProcs that isExcludedLocked lets through becomes a
 * JSON item while gStateLock is held, and the items are sorted after its release. One clock
 * reading, taken before the lock, dates them all.
 */
#include "sources.h"

#include <algorithm>
#include <cmath>

#include "capture.h"
#include "clock.h"

using nlohmann::json;

json sourceItem(coreaudio::AudioObjectID object, const ProcessEntry& entry, double now) {
  bool heard = entry.lastOutputMs > 0;
  return {{"objectId", object},
          {"pid", entry.pid},
          {"bundleId", entry.bundleId ? json(*entry.bundleId) : json(nullptr)},
          {"producingOutput", producedWithinWindow(entry.lastOutputMs, now)},
          {"lastOutputMsAgo", heard ? static_cast<std::int64_t>(std::llround(now - entry.lastOutputMs))
                                    : std::int64_t{-1}}};
}

bool heardMoreRecently(const json& a, const json& b) {
  std::int64_t x = a.at("lastOutputMsAgo").get<std::int64_t>();
  std::int64_t y = b.at("lastOutputMsAgo").get<std::int64_t>();
  // Two never-heard items must compare false both ways, or std::sort would lack the strict
  // ordering it requires.
  if (x < 0) return false;
  if (y < 0) return true;
  return x < y;
}

json buildSourceItems() {
  double now = nowMs();
  json items = json::array();
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    for (const auto& [object, entry] : gProcs)
      if (!isExcludedLocked(entry)) items.push_back(sourceItem(object, entry, now));
  }
  std::sort(items.begin(), items.end(), heardMoreRecently);
  return items;
}
