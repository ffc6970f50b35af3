// The simulated audio system's state: one JSON file that every helper process pointed at the
// same path shares. Readers hold a shared flock and writers an exclusive flock on "<path>.lock";
// a change replaces the file atomically (write a sibling, fsync, rename).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "coreaudio/core_audio.h"

namespace sim {

// QUILLBEAM_AUDIOTAP_SIMULATOR when set and non-empty, else
// ${XDG_RUNTIME_DIR:-/tmp}/quillbeam-audio-simulator.json.
std::string simulatorPath();

// The system a missing file is created with.
nlohmann::json defaultState();

// Runs `read` on the current state under the shared lock and returns its status. A missing
// file is created first, and taps whose owner process is gone are dropped first.
coreaudio::OSStatus readState(const std::function<coreaudio::OSStatus(const nlohmann::json&)>& read);

// The current state as one immutable value, for a run of reads that must agree with each other
// (a ReadSnapshot). Nothing when the state cannot be read.
std::shared_ptr<const nlohmann::json> loadState();

// Runs `change` on a copy of the state under the exclusive lock; the copy replaces the file
// when `change` returns 0. `change` must leave the state untouched when it fails.
coreaudio::OSStatus changeState(const std::function<coreaudio::OSStatus(nlohmann::json&)>& change);

}  // namespace sim
