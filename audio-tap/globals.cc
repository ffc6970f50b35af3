/*
 * Defines the helper's shared state with empty start values: zero ids and unset optionals, so no
 * capture is recorded yet.
 */
#include "globals.h"

pid_t gSelfPid = 0;
pid_t gHostPid = 0;
std::string gDeviceUID;

std::mutex gOutLock;
std::mutex gStateLock;
std::recursive_mutex gCaptureLock;

std::optional<std::string> gHostBundleId;
std::map<coreaudio::AudioObjectID, ProcessEntry> gProcs;
coreaudio::AudioObjectID gTapID = 0;
coreaudio::AudioObjectID gAggID = 0;
coreaudio::AudioObjectID gTappedObject = 0;
std::optional<std::string> gActiveBundleId;
