// Process-wide state of the helper. Everything here is created before any second thread
// starts; each declaration names what guards it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core_audio.h"

// One audio process object as the latest poll saw it.
struct ProcessEntry {
  std::int32_t pid = -1;                  // -1 when the read failed
  std::optional<std::string> bundleId;    // kept when a later poll cannot read it
  double lastOutputMs = 0.0;              // last poll that saw output (ms since 2001); 0 = never
};

extern pid_t gSelfPid;                    // set once at start-up, then read freely
extern pid_t gHostPid;                    // set once at start-up, then read freely
extern std::string gDeviceUID;            // set once at start-up, then read freely

extern std::mutex gOutLock;               // serialises event lines on standard output
extern std::mutex gStateLock;             // guards the table and the capture state below

// Serialises builds, re-taps, stops and teardowns, so that no tap or device exists that
// gTapID/gAggID do not record while another of them looks. Recursive because a broken
// output pipe tears down from inside a build on the same thread. Taken before gStateLock.
extern std::recursive_mutex gCaptureLock;

extern std::optional<std::string> gHostBundleId;              // gStateLock after start-up
extern std::map<coreaudio::AudioObjectID, ProcessEntry> gProcs;  // gStateLock
extern coreaudio::AudioObjectID gTapID;                       // gStateLock; 0 = none
extern coreaudio::AudioObjectID gAggID;                       // gStateLock; 0 = none
extern coreaudio::AudioObjectID gTappedObject;                // gStateLock; 0 = global or none
extern std::optional<std::string> gActiveBundleId;            // gStateLock
