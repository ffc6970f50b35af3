// Building and removing the capture: a process tap wrapped, with the default microphone when
// there is one, in an aggregate device with UID gDeviceUID.
#pragma once

#include <optional>
#include <string>

#include "core_audio.h"
#include "globals.h"

// A process counts as producing output when its last output is at most this old.
constexpr double kProducingWindowMs = 5000;

// True when lastOutputMs is a real time (above 0) no more than kProducingWindowMs before now.
bool producedWithinWindow(double lastOutputMs, double now);

// The helper's own process and the host application's (by pid, or by bundle-id prefix).
bool isExcludedLocked(const ProcessEntry& entry);

// The build functions below run with gCaptureLock held by the caller and gStateLock not held.

// Taps everything but the helper's own process. Reports "ready" or an error event.
void startGlobal();

// Taps the most recently producing process of `bundleId` other than `avoid`. Reports "ready"
// or an error event; true when a capture was built. A bundle with no producer leaves a running
// capture alone.
bool startForBundle(const std::string& bundleId, coreaudio::AudioObjectID avoid);

// The process object startForBundle would tap, or 0: the latest producer within the window.
coreaudio::AudioObjectID chooseProducerLocked(const std::string& bundleId,
                                              coreaudio::AudioObjectID avoid, double now);

// Replaces the capture with a new tap and aggregate device built from `description`.
bool startWithDescription(coreaudio::CATapDescription description,
                          coreaudio::AudioObjectID tappedObject,
                          const std::optional<std::string>& bundleId, bool global);

// Destroys the aggregate device, then the tap, and clears the capture state. gStateLock held.
void destroyDeviceAndTapLocked();

// Destroys devices left behind with exactly gDeviceUID. Reports only on standard error.
void sweepStaleDevices();
