/*
 * Answers questions about processes, devices, taps and aggregates by calling the property
 * functions of core_audio.h and packing the outcome, with its status, into result structs. The
 * Read helpers do the byte work: they ask by object id and selector, use the size that came back,
 * and leave a typed value or an error. Methods that make several reads first open a ReadSnapshot
 * so that the answers fit together. To record, a caller goes through CreateTap, TapUid and
 * CreateAggregate in that order, since an aggregate names its tap by uid. An id of 0 in a result
 * means there is no object.
 */
#include "coreaudio/core_audio_system.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "coreaudio/core_audio.h"
#include "coreaudio/status_text.h"
#include "coreaudio/system_version.h"
#include "log.h"

namespace audiotap {
namespace {

using namespace coreaudio;

// The third field is set for the illegal-operation status alone, so callers can tell it from other
// failures; the simulated createAggregateDevice gives it when the uid is taken.
Status FromOSStatus(OSStatus status) {
  return {status == kAudioHardwareNoError, statusText(status),
          status == kAudioHardwareIllegalOperationError};
}

// Reads a fixed-size value. `qualifier`, when given, is a 32-bit qualifier (a pid).
template <typename T>
OSStatus ReadScalar(AudioObjectID object, std::uint32_t selector, T* out,
                    const std::int32_t* qualifier = nullptr) {
  AudioObjectPropertyAddress address{selector};
  std::uint32_t size = sizeof(T);
  OSStatus status = getPropertyData(object, address, qualifier ? sizeof *qualifier : 0, qualifier,
                                    &size, out);
  // T must have the exact width of the property: a 4-byte answer read into a double would leave
  // half of it unset. `*out` may already be written when this fails, so callers go by the status.
  if (status == kAudioHardwareNoError && size != sizeof(T)) return kAudioHardwareBadPropertySizeError;
  return status;
}

// Reads a text value whole. A value that grows between the size query and the read would be
// cut to the buffer, maybe inside a character, so a read that fills the buffer is made again
// with more room. What the system hands over that is not UTF-8 is repaired.
OSStatus ReadText(AudioObjectID object, std::uint32_t selector, std::string* out) {
  AudioObjectPropertyAddress address{selector};
  std::uint32_t size = 0;
  OSStatus status = getPropertyDataSize(object, address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError) return status;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // For a stated size of 10 the room is 10 + 1 + 5 = 16. The 1 keeps the buffer from being empty
    // when the stated size is 0.
    std::uint32_t room = size + 1 + size / 2;  // more than it said: a full buffer means "cut"
    std::string text(room, '\0');
    std::uint32_t got = room;
    status = getPropertyData(object, address, 0, nullptr, &got, text.data());
    if (status != kAudioHardwareNoError) return status;
    if (got < room) {
      text.resize(got);
      *out = qb::RepairUtf8(text);
      return kAudioHardwareNoError;
    }
    // After 16 bytes came back full, size becomes 32 and the next room is 32 + 1 + 16 = 49.
    size = room * 2;
  }
  return kAudioHardwareBadPropertySizeError;  // it keeps growing faster than we read
}

// An array of object ids (size, then data). A size of 0 is a real, empty array.
OSStatus ReadIds(AudioObjectID object, std::uint32_t selector, std::vector<AudioObjectID>* out) {
  AudioObjectPropertyAddress address{selector};
  std::uint32_t size = 0;
  OSStatus status = getPropertyDataSize(object, address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError) return status;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) {
    out->clear();
    return kAudioHardwareNoError;
  }
  std::uint32_t bytes = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  status = getPropertyData(object, address, 0, nullptr, &bytes, ids.data());
  if (status != kAudioHardwareNoError) return status;
  // The list may have shrunk between the two calls; untrimmed, the tail would hold zeros that look
  // like ids.
  ids.resize(bytes / sizeof(AudioObjectID));
  *out = std::move(ids);
  return kAudioHardwareNoError;
}

// The channel count of each input buffer of a device; nothing when unreadable.
std::optional<std::vector<std::uint32_t>> ReadInputBuffers(AudioObjectID device) {
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                     kAudioObjectPropertyScopeInput};
  std::uint32_t size = 0;
  // Even a list of no buffers must reach the offset where the first buffer would start.
  if (getPropertyDataSize(device, address, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < kAudioBufferListBuffersOffset)
    return std::nullopt;
  std::vector<char> bytes(size);
  if (getPropertyData(device, address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError ||
      size < sizeof(std::uint32_t))
    return std::nullopt;
  // The bytes are copied out rather than cast, since a char array promises nothing about the
  // alignment of the structs in it.
  std::uint32_t count;
  std::memcpy(&count, bytes.data(), sizeof count);
  // `size` is now what the read returned, maybe less than first stated. With an offset of 8 and
  // 16-byte buffers, 40 bytes hold (40 - 8) / 16 = 2 whole buffers, so a count of 3 is lowered to
  // 2. The test against the offset keeps the unsigned subtraction from wrapping.
  std::uint32_t whole =
      size < kAudioBufferListBuffersOffset ? 0 : (size - kAudioBufferListBuffersOffset) / sizeof(AudioBuffer);
  count = std::min(count, whole);  // never read past what the system gave
  std::vector<std::uint32_t> channels(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    std::memcpy(&buffer, bytes.data() + kAudioBufferListBuffersOffset + i * sizeof(AudioBuffer),
                sizeof buffer);
    channels[i] = buffer.numberChannels;
  }
  return channels;
}

// It has no data members and does not destroy what it created when it goes away, so the caller
// must keep the ids and pass them to the Destroy methods.
class CoreAudioSystem final : public AudioSystem {
 public:
  Support CheckSupport() override {
    SystemVersion version = runningSystemVersion();
    if (supportsProcessTaps(version)) return {true, ""};
    return {false, Format("Core Audio process taps require macOS 14.2 or later; this system is %ld.%ld.%ld",
                          version.major, version.minor, version.patch)};
  }

  // The status covers the fetch of the id list alone. A property that cannot be read for one
  // process leaves that field at its default, and the process stays in the list.
  ProcessList ListProcesses() override {
    ReadSnapshot snapshot;
    ProcessList list;
    std::vector<AudioObjectID> objects;
    OSStatus status = ReadIds(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, &objects);
    list.status = FromOSStatus(status);
    if (!list.status.ok) return list;
    list.processes.reserve(objects.size());
    for (AudioObjectID object : objects) {
      ProcessInfo info;
      info.object = object;
      std::int32_t pid = -1;
      if (ReadScalar(object, kAudioProcessPropertyPID, &pid) == kAudioHardwareNoError) info.pid = pid;
      std::string bundle;
      if (ReadText(object, kAudioProcessPropertyBundleID, &bundle) == kAudioHardwareNoError)
        info.bundleId = std::move(bundle);
      std::uint32_t running = 0;
      info.producingOutput =
          ReadScalar(object, kAudioProcessPropertyIsRunningOutput, &running) == kAudioHardwareNoError &&
          running != 0;
      list.processes.push_back(std::move(info));
    }
    return list;
  }

  // The pid travels as the qualifier. In the simulation a pid without a process object is a
  // success with id 0, so check the id as well as the status.
  TapResult ProcessForPid(std::int32_t pid) override {
    AudioObjectID object = 0;
    OSStatus status = ReadScalar(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject,
                                 &object, &pid);
    return {FromOSStatus(status), status == kAudioHardwareNoError ? object : 0};
  }

  InputDeviceInfo DefaultInputDevice() override {
    ReadSnapshot snapshot;
    InputDeviceInfo info;
    AudioObjectID device = 0;
    OSStatus status = ReadScalar(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &device);
    info.status = FromOSStatus(status);
    // Having no default input is not a failure: the status stays ok and no device is filled in.
    if (status != kAudioHardwareNoError || device == 0) return info;
    info.device = device;
    std::string text;
    // `text` serves both reads. Each copy waits for its own status, so a failed name read cannot
    // put the uid in the name.
    if (ReadText(device, kAudioDevicePropertyDeviceUID, &text) == kAudioHardwareNoError) info.uid = text;
    if (ReadText(device, kAudioObjectPropertyName, &text) == kAudioHardwareNoError) info.name = text;
    if (auto buffers = ReadInputBuffers(device)) {
      std::uint32_t total = 0;
      for (std::uint32_t n : *buffers) total += n;
      info.inputChannels = total;
    }
    return info;
  }

  // `request.global` turns the meaning of `request.processes` round: with it they are left out of
  // the tap, without it they are the ones mixed into it.
  TapResult CreateTap(const TapRequest& request) override {
    CATapDescription description = request.global ? monoGlobalTapButExcludeProcesses(request.processes)
                                                  : monoMixdownOfProcesses(request.processes);
    description.name = request.name;
    description.isPrivate = false;
    description.muteBehavior = 0;  // unmuted: the tapped sound still plays
    AudioObjectID tap = 0;
    OSStatus status = createProcessTap(description, &tap);
    // Success with id 0 would leave the caller nothing to use or destroy, so it becomes a failure.
    if (status == kAudioHardwareNoError && tap == 0) return {{false, statusText(status)}, 0};
    return {FromOSStatus(status), status == kAudioHardwareNoError ? tap : 0};
  }

  std::optional<std::string> TapUid(ObjectId tap) override {
    std::string uid;
    if (ReadText(tap, kAudioTapPropertyUID, &uid) != kAudioHardwareNoError) return std::nullopt;
    return uid;
  }

  Status DestroyTap(ObjectId tap) override { return FromOSStatus(destroyProcessTap(tap)); }

  AggregateResult CreateAggregate(const AggregateRequest& request) override {
    AggregateDeviceDescription description;
    description.name = request.name;
    description.uid = request.uid;
    description.isPrivate = false;
    // The microphone goes into its own list; the simulation puts subdevice buffers before tap
    // buffers, so a 2-channel microphone and one tap read as {2, 1}.
    if (request.microphoneUid) description.subdevices.push_back({*request.microphoneUid, true});
    description.taps.push_back({request.tapUid, true});
    description.master = request.microphoneUid;
    AudioObjectID device = 0;
    OSStatus status = createAggregateDevice(description, &device);
    if (status == kAudioHardwareNoError && device == 0) return {{false, statusText(status)}, 0};
    return {FromOSStatus(status), status == kAudioHardwareNoError ? device : 0};
  }

  // Rate and layout are read apart and have separate statuses, so one can be used when the other
  // fails.
  DeviceFormat AggregateFormat(ObjectId device) override {
    ReadSnapshot snapshot;
    DeviceFormat format;
    OSStatus status = ReadScalar(device, kAudioDevicePropertyNominalSampleRate, &format.sampleRate);
    format.rateStatus = FromOSStatus(status);
    // ReadScalar can fail on a wrong size after writing the field, so a leftover value is cleared.
    if (status != kAudioHardwareNoError) format.sampleRate = 0;
    if (auto buffers = ReadInputBuffers(device))
      format.channelsPerBuffer = std::move(*buffers);
    else
      format.layoutStatus = {false, "unreadable"};
    return format;
  }

  Status DestroyAggregate(ObjectId device) override { return FromOSStatus(destroyAggregateDevice(device)); }

  // Collects each match, not just the first. A device whose uid cannot be read is passed over and
  // the status stays that of the list read.
  DeviceList DevicesWithUid(const std::string& uid) override {
    ReadSnapshot snapshot;
    DeviceList list;
    std::vector<AudioObjectID> devices;
    OSStatus status = ReadIds(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, &devices);
    list.status = FromOSStatus(status);
    if (status != kAudioHardwareNoError) return list;
    for (AudioObjectID device : devices) {
      std::string text;
      if (ReadText(device, kAudioDevicePropertyDeviceUID, &text) == kAudioHardwareNoError && text == uid)
        list.devices.push_back(device);
    }
    return list;
  }
};

}  // namespace

std::unique_ptr<AudioSystem> NewCoreAudioSystem() { return std::make_unique<CoreAudioSystem>(); }

}  // namespace audiotap
