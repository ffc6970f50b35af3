// The "list" answer: the audio processes the helper knows of, most recently heard first.
#pragma once

#include <nlohmann/json.hpp>

#include "globals.h"

// One source item: objectId, pid, bundleId (or null), producingOutput, lastOutputMsAgo (-1
// when never heard).
nlohmann::json sourceItem(coreaudio::AudioObjectID object, const ProcessEntry& entry, double now);

// Orders by lastOutputMsAgo, smallest first, never-heard (-1) last.
bool heardMoreRecently(const nlohmann::json& a, const nlohmann::json& b);

// The items of every process in gProcs that is not excluded, sorted. Takes gStateLock.
nlohmann::json buildSourceItems();
