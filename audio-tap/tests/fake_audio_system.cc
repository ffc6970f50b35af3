/*
 * Answers audio calls from plain containers that a test fills and inspects directly. Operations
 * that change something ask FailureOf first, so an injected failure or exception leaves the
 * containers as they were. Taps and aggregates take their ids from one counter, and that id is
 * what later calls use to find, change or destroy them. An aggregate copies the microphone's
 * layout when it is built, and AggregateFormat reports from that copy.
 */
#include "fake_audio_system.h"

#include <algorithm>
#include <new>

namespace audiotap {
namespace {

// Created objects are numbered from 200 upwards, so this id stays clear of them.
constexpr ObjectId kMicrophoneId = 40;

Status Ok() { return {true, "ok", false}; }
Status NoSuchObject() { return Status::Failed("no such object"); }

}  // namespace

// Looks in `throwing` before `failures`, so an operation listed in both throws. Nothing here
// catches the exception, so it reaches the code under test.
std::optional<Status> FakeAudioSystem::FailureOf(Op op) const {
  if (throwing.contains(op)) throw std::bad_alloc();
  auto it = failures.find(op);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

// The reference points into the vector: adding or removing a process later can leave it dangling.
ProcessInfo& FakeAudioSystem::AddProcess(ObjectId object, std::int32_t pid, std::string bundleId, bool producing) {
  processes.push_back({object, pid, std::move(bundleId), producing});
  return processes.back();
}

void FakeAudioSystem::RemoveProcess(ObjectId object) {
  std::erase_if(processes, [&](const ProcessInfo& p) { return p.object == object; });
}

ProcessList FakeAudioSystem::ListProcesses() {
  if (auto failure = FailureOf(Op::kListProcesses)) return {*failure, {}};
  return {Ok(), processes};
}

TapResult FakeAudioSystem::ProcessForPid(std::int32_t pid) {
  if (auto failure = FailureOf(Op::kProcessForPid)) return {*failure, 0};
  for (const ProcessInfo& p : processes)
    if (p.pid == pid) return {Ok(), p.object};
  // An unknown pid is a successful lookup with object 0, which callers can tell from a failed
  // lookup by the status.
  return {Ok(), 0};
}

InputDeviceInfo FakeAudioSystem::DefaultInputDevice() {
  InputDeviceInfo info;
  if (auto failure = FailureOf(Op::kDefaultInput)) {
    info.status = *failure;
    return info;
  }
  info.status = Ok();
  if (!microphone) return info;
  info.device = kMicrophoneId;
  info.uid = microphone->uid;
  info.name = microphone->name;
  // A layout failure only withholds the channel count; the status stays ok and the uid and name
  // are still given. Buffers {2, 1} would count as 3 channels.
  if (!FailureOf(Op::kLayout)) {
    std::uint32_t channels = 0;
    for (std::uint32_t n : microphone->buffers) channels += n;
    info.inputChannels = channels;
  }
  return info;
}

TapResult FakeAudioSystem::CreateTap(const TapRequest& request) {
  if (auto failure = FailureOf(Op::kCreateTap)) return {*failure, 0};
  ObjectId id = nextId_++;
  taps[id] = request;
  return {Ok(), id};
}

// Drops the reason: an injected failure and an unknown tap both give nullopt. Tap 200 gets
// "FakeTap-200".
std::optional<std::string> FakeAudioSystem::TapUid(ObjectId tap) {
  if (FailureOf(Op::kTapUid) || !taps.contains(tap)) return std::nullopt;
  return "FakeTap-" + std::to_string(tap);
}

Status FakeAudioSystem::DestroyTap(ObjectId tap) {
  if (auto failure = FailureOf(Op::kDestroyTap)) return *failure;
  return taps.erase(tap) ? Ok() : NoSuchObject();
}

AggregateResult FakeAudioSystem::CreateAggregate(const AggregateRequest& request) {
  if (auto failure = FailureOf(Op::kCreateAggregate)) return {*failure, 0};
  bool taken = std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.second == request.uid; }) ||
               std::any_of(aggregates.begin(), aggregates.end(),
                           [&](const auto& a) { return a.second.request.uid == request.uid; });
  // The second argument marks the failure as a UID clash, so a caller can tell it from other
  // failures. No id is used up.
  if (taken) return {Status::Failed("uid in use", true), 0};
  ObjectId id = nextId_++;
  Aggregate& aggregate = aggregates[id];
  aggregate.request = request;
  // Without a microphone the aggregate keeps empty micBuffers and the default 48000 rate, and
  // ChangeMicrophone will later refuse it.
  if (request.microphoneUid && microphone) {
    aggregate.micBuffers = microphone->buffers;
    aggregate.sampleRate = microphone->sampleRate;
    aggregate.microphoneFeed = request.microphoneUid;
  }
  return {Ok(), id};
}

DeviceFormat FakeAudioSystem::AggregateFormat(ObjectId device) {
  DeviceFormat format;
  auto it = aggregates.find(device);
  // An unknown device fails both halves of the answer, whereas injected failures below hit the
  // rate and the layout separately.
  if (it == aggregates.end()) return {NoSuchObject(), 0, NoSuchObject(), {}};
  if (auto failure = FailureOf(Op::kSampleRate))
    format.rateStatus = *failure;
  else
    format.sampleRate = it->second.sampleRate;
  if (auto failure = FailureOf(Op::kLayout)) {
    format.layoutStatus = *failure;
    return format;
  }
  format.channelsPerBuffer = it->second.micBuffers;
  format.channelsPerBuffer.push_back(1);  // the mono tap
  // With a microphone of {2}, the list is {2, 1} and merging turns it into {3}.
  if (mergeBuffers) {
    std::uint32_t total = 0;
    for (std::uint32_t n : format.channelsPerBuffer) total += n;
    format.channelsPerBuffer = {total};
  }
  return format;
}

Status FakeAudioSystem::DestroyAggregate(ObjectId device) {
  if (auto failure = FailureOf(Op::kDestroyAggregate)) return *failure;
  if (aggregates.erase(device)) return Ok();
  return NoSuchObject();  // ordinary devices cannot be destroyed
}

Status FakeAudioSystem::CheckCapture(ObjectId tap, ObjectId device) {
  if (auto failure = FailureOf(Op::kCheckCapture)) return *failure;
  return taps.contains(tap) && aggregates.contains(device) ? Ok() : NoSuchObject();
}

// Shares the kCreateTap switch, so making tap creation fail also makes this fail. The id stays,
// and with it the UID derived from it.
Status FakeAudioSystem::RetargetTap(ObjectId tap, const TapRequest& request) {
  if (auto failure = FailureOf(Op::kCreateTap)) return *failure;
  auto it = taps.find(tap);
  if (it == taps.end()) return NoSuchObject();
  it->second = request;
  return Ok();
}

Status FakeAudioSystem::ChangeMicrophone(ObjectId device, const std::optional<std::string>& microphoneUid) {
  if (auto failure = FailureOf(Op::kChangeMicrophone)) return *failure;
  auto it = aggregates.find(device);
  // A device built without a microphone has no channel to feed, so it is refused just like an
  // unknown one.
  if (it == aggregates.end() || it->second.micBuffers.empty()) return NoSuchObject();
  it->second.microphoneFeed = microphoneUid;
  return Ok();
}

// A UID may match several devices; the microphone comes first, then other devices and aggregates,
// each group in ascending id order. A microphone with no UID matches nothing.
DeviceList FakeAudioSystem::DevicesWithUid(const std::string& uid) {
  if (auto failure = FailureOf(Op::kDeviceList)) return {*failure, {}};
  DeviceList list{Ok(), {}};
  if (microphone && microphone->uid == uid) list.devices.push_back(kMicrophoneId);
  for (const auto& [id, deviceUid] : devices)
    if (deviceUid == uid) list.devices.push_back(id);
  for (const auto& [id, aggregate] : aggregates)
    if (aggregate.request.uid == uid) list.devices.push_back(id);
  return list;
}

}  // namespace audiotap
