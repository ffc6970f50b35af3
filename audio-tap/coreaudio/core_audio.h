// The few Core Audio hardware calls the helper makes, shaped as on macOS: property reads by
// selector into byte buffers, process taps and aggregate devices. The Core Audio adapter
// (core_audio_system.h) turns them into the helper's audio system; on Linux the simulated
// system in sim/ implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace coreaudio {

using AudioObjectID = std::uint32_t;  // 0 means none
using OSStatus = std::int32_t;        // 0 means success

constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));

constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

// Selectors. Text values are read as their UTF-8 bytes (no terminator); the size query gives
// the byte count. Arrays of object ids are packed 32-bit ids.
constexpr std::uint32_t kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr std::uint32_t kAudioObjectPropertyName = fourCC("lnam");
constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
constexpr std::uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourCC("id2p");
constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
constexpr std::uint32_t kAudioProcessPropertyPID = fourCC("ppid");
constexpr std::uint32_t kAudioProcessPropertyBundleID = fourCC("pbid");
constexpr std::uint32_t kAudioProcessPropertyIsRunningOutput = fourCC("piro");
constexpr std::uint32_t kAudioTapPropertyUID = fourCC("tuid");
constexpr std::uint32_t kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = fourCC("slay");

struct AudioObjectPropertyAddress {
  std::uint32_t selector;
  std::uint32_t scope = kAudioObjectPropertyScopeGlobal;
  std::uint32_t element = kAudioObjectPropertyElementMain;
};

// The value of kAudioDevicePropertyStreamConfiguration, laid out as on the platform: a buffer
// count, then that many AudioBuffer records starting at offsetof(AudioBufferList, buffers).
// Read the records with memcpy at that offset; `buffers` is declared with one element only.
struct AudioBuffer {
  std::uint32_t numberChannels;
  std::uint32_t dataByteSize;
  void* data;
};
struct AudioBufferList {
  std::uint32_t numberBuffers;
  AudioBuffer buffers[1];
};
constexpr std::uint32_t kAudioBufferListBuffersOffset = offsetof(AudioBufferList, buffers);

// What a process tap takes: either every process but `processes` (global) or the mixdown of
// exactly `processes`.
struct CATapDescription {
  std::vector<AudioObjectID> processes;
  bool global = false;
  bool mono = true;
  std::string name;
  bool isPrivate = false;
  int muteBehavior = 0;
};
CATapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);
CATapDescription monoMixdownOfProcesses(std::vector<AudioObjectID> processes);

struct AggregateMember {
  std::string uid;
  bool drift = true;
};

// The description map of an aggregate device.
struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  bool isPrivate = false;
  std::vector<AggregateMember> subdevices;
  std::vector<AggregateMember> taps;
  std::optional<std::string> master;  // present only with a master subdevice
};

// Property reads made on this thread while a ReadSnapshot lives all see one state of the
// system, taken when it was made: a poll that reads hundreds of properties reads them from one
// consistent picture, and cheaply. Where the system answers each read itself (the platform) it
// may do nothing.
class ReadSnapshot {
 public:
  ReadSnapshot();
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  void* previous_;  // the snapshot this one hides, restored when it ends
};

OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier,
                             std::uint32_t* outDataSize);
// On entry *ioDataSize is the buffer size; on success it is the number of bytes written.
// Arrays and text that do not fit are cut to whole items; a scalar needs room for all of it.
OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t qualifierSize, const void* qualifier,
                         std::uint32_t* ioDataSize, void* outData);

OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTapID);
OSStatus destroyProcessTap(AudioObjectID tapID);
OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                               AudioObjectID* outDeviceID);
OSStatus destroyAggregateDevice(AudioObjectID deviceID);

}  // namespace coreaudio
