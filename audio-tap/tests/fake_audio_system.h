// An in-memory audio system for in-process tests of the capture and monitor logic, with a
// switch per operation that makes it fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_system.h"

namespace audiotap {

class FakeAudioSystem final : public AudioSystem {
 public:
  enum class Op {
    kListProcesses, kProcessForPid, kDefaultInput, kCreateTap, kTapUid, kDestroyTap,
    kCreateAggregate, kSampleRate, kLayout, kDestroyAggregate, kDeviceList, kCheckCapture,
    kChangeMicrophone,
  };

  struct Microphone {
    std::optional<std::string> uid = "BuiltInMicrophoneDevice";
    std::optional<std::string> name = "Built-in Microphone";
    std::vector<std::uint32_t> buffers = {1};
    double sampleRate = 48000;
  };

  struct Aggregate {
    AggregateRequest request;
    // The layout as built: a device keeps it whatever later happens to its microphone.
    std::vector<std::uint32_t> micBuffers;
    double sampleRate = 48000;
    std::optional<std::string> microphoneFeed;  // what feeds the microphone channel now
  };

  // The system as a test arranges it.
  Support support{true, ""};
  std::vector<ProcessInfo> processes;
  std::optional<Microphone> microphone = Microphone{};
  bool mergeBuffers = false;               // the aggregate shows one buffer holding every channel
  bool microphoneChangeable = false;       // a built device's microphone can be changed
  bool tapsRetargetable = false;           // a built tap can be pointed elsewhere
  std::map<ObjectId, std::string> devices;  // other devices by id: their UIDs
  std::map<Op, Status> failures;           // an operation listed here fails with that status
  std::set<Op> throwing;                   // an operation listed here throws std::bad_alloc

  // What helpers built.
  std::map<ObjectId, TapRequest> taps;
  std::map<ObjectId, Aggregate> aggregates;

  void Fail(Op op, std::string detail, bool uidInUse = false) { failures[op] = Status::Failed(std::move(detail), uidInUse); }
  void Heal(Op op) { failures.erase(op); }
  ProcessInfo& AddProcess(ObjectId object, std::int32_t pid, std::string bundleId, bool producing);
  void RemoveProcess(ObjectId object);

  Support CheckSupport() override { return support; }
  ProcessList ListProcesses() override;
  TapResult ProcessForPid(std::int32_t pid) override;
  InputDeviceInfo DefaultInputDevice() override;
  TapResult CreateTap(const TapRequest& request) override;
  std::optional<std::string> TapUid(ObjectId tap) override;
  Status DestroyTap(ObjectId tap) override;
  AggregateResult CreateAggregate(const AggregateRequest& request) override;
  DeviceFormat AggregateFormat(ObjectId device) override;
  Status DestroyAggregate(ObjectId device) override;
  DeviceList DevicesWithUid(const std::string& uid) override;
  Status CheckCapture(ObjectId tap, ObjectId device) override;
  bool CanRetargetTaps() const override { return tapsRetargetable; }
  Status RetargetTap(ObjectId tap, const TapRequest& request) override;
  bool CanChangeMicrophone() const override { return microphoneChangeable; }
  Status ChangeMicrophone(ObjectId device, const std::optional<std::string>& microphoneUid) override;

 private:
  std::optional<Status> FailureOf(Op op) const;
  ObjectId nextId_ = 200;
};

}  // namespace audiotap
