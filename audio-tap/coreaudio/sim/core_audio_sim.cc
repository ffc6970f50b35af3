// The Core Audio operations on the simulated system. Objects: 1 is the system; "devices" and
// "aggregates" are devices; "processes" are process objects; "taps" are taps.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "coreaudio/core_audio.h"
#include "coreaudio/sim/state_file.h"

namespace coreaudio {
namespace {

using nlohmann::json;

// A property value as bytes. Arrays and text may be cut to whole items when the reader's
// buffer is short; a scalar (itemSize 0) may not.
struct PropertyValue {
  // Text has no terminating zero here; its length is the size of the string.
  std::string bytes;
  // Cut unit in bytes: 1 for text, 4 for object ids. Buffer lists keep 0 as well, so a short
  // buffer makes their read fail instead of giving part of a list.
  std::uint32_t itemSize = 0;
};

// The type chosen by the caller fixes how many bytes the reader gets, and ReadScalar rejects any
// other width. That is why some callers spell it out, as in scalar<std::uint32_t>.
template <typename T>
PropertyValue scalar(const T& value) {
  PropertyValue v;
  v.bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
  return v;
}

// With items of one byte a cut can fall inside a UTF-8 character, which is the case ReadText
// retries for.
PropertyValue text(const std::string& s) { return {s, 1}; }

PropertyValue idList(const std::vector<AudioObjectID>& ids) {
  PropertyValue v;
  v.bytes.assign(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(AudioObjectID));
  v.itemSize = sizeof(AudioObjectID);
  return v;
}

// Lays out a count, padding up to the buffers' offset, then one AudioBuffer per entry. With an
// offset of 8 and 16-byte buffers, {2, 1} takes 8 + 2 * 16 = 40 bytes. An empty list still has the
// bytes before the offset, so a reader can tell it from a failed read.
PropertyValue bufferList(const std::vector<std::uint32_t>& channelCounts) {
  PropertyValue v;
  v.bytes.assign(kAudioBufferListBuffersOffset + channelCounts.size() * sizeof(AudioBuffer), '\0');
  auto count = static_cast<std::uint32_t>(channelCounts.size());
  std::memcpy(v.bytes.data(), &count, sizeof count);
  for (size_t i = 0; i < channelCounts.size(); ++i) {
    // Just the channel count carries information; the byte size is 0 and the data pointer null, as
    // no sound is held here.
    AudioBuffer buffer{channelCounts[i], 0, nullptr};
    std::memcpy(v.bytes.data() + kAudioBufferListBuffersOffset + i * sizeof(AudioBuffer), &buffer,
                sizeof buffer);
  }
  return v;
}

// A fault entry is a status number or a four-character code; 0 when the operation has none.
OSStatus fault(const json& state, const char* operation) {
  // Callers write `if (OSStatus f = fault(...)) return f`, which works because the no-error status
  // is 0. A fault entry of the number 0 therefore acts like no entry.
  auto faults = state.find("faults");
  if (faults == state.end() || !faults->is_object()) return kAudioHardwareNoError;
  auto entry = faults->find(operation);
  if (entry == faults->end() || entry->is_null()) return kAudioHardwareNoError;
  if (entry->is_number_integer()) return static_cast<OSStatus>(entry->get<std::int64_t>());
  if (entry->is_string() && entry->get_ref<const std::string&>().size() == 4) {
    const std::string& code = entry->get_ref<const std::string&>();
    char four[5] = {code[0], code[1], code[2], code[3], '\0'};
    return static_cast<OSStatus>(fourCC(four));
  }
  // An entry of another kind, such as a string of three characters or a boolean, still makes the
  // operation fail, so a mistyped fault shows up instead of being ignored.
  return kAudioHardwareUnspecifiedError;
}

const json& listOf(const json& state, const char* key) {
  // Static, because the function returns a reference: a local empty array would be gone before the
  // caller could loop over it.
  static const json kEmpty = json::array();
  auto it = state.find(key);
  return it != state.end() && it->is_array() ? *it : kEmpty;
}

// Walks the list and returns the first match, the same choice the index of StateView makes for
// duplicates. An id that is negative or not a number matches nothing. The pointer leads into
// `list` and lasts as long as that is unchanged.
const json* findByKey(const json& list, const char* key, std::uint64_t id) {
  for (const json& item : list) {
    auto it = item.find(key);
    // Compared in 64 bits, so a stored number too big for an object id is not cut down to a false
    // match.
    if (it != item.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id) return &item;
  }
  return nullptr;
}

// The objects of one state, found by id: through maps built once for a snapshot (a poll reads
// hundreds of properties), else by walking the lists (a single read).
class StateView {
 public:
  // The values index kListNames, kIdKeys and index_, so a new kind needs an entry in the same
  // place in both tables. kKinds is the count and must stay last.
  enum Kind { kDevice, kAggregate, kProcess, kTap, kKinds };

  // Keeps a reference to `state`, and the index keeps pointers to its items, so the state must
  // outlive the view and stay unchanged while an indexed view is in use.
  StateView(const json& state, bool indexed) : state_(state), indexed_(indexed) {
    if (!indexed_) return;
    for (int kind = 0; kind < kKinds; ++kind)
      for (const json& item : listOf(state_, kListNames[kind])) {
        auto id = item.find(kIdKeys[kind]);
        if (id != item.end() && id->is_number_unsigned())
          index_[kind].emplace(id->get<std::uint64_t>(), &item);  // the first of a duplicate id wins
      }
  }

  const json& state() const { return state_; }

  // Both ways give the same answer; the index trades one pass over the lists for quick lookups
  // later.
  const json* find(Kind kind, AudioObjectID id) const {
    if (!indexed_) return findByKey(listOf(state_, kListNames[kind]), kIdKeys[kind], id);
    auto it = index_[kind].find(id);
    return it == index_[kind].end() ? nullptr : it->second;
  }

 private:
  static constexpr const char* kListNames[kKinds] = {"devices", "aggregates", "processes", "taps"};
  // Process objects keep their id under "objectId"; the other kinds use "id".
  static constexpr const char* kIdKeys[kKinds] = {"id", "id", "objectId", "id"};

  const json& state_;
  const bool indexed_;
  std::unordered_map<std::uint64_t, const json*> index_[kKinds];
};

// One state held for the reads of a ReadSnapshot on this thread.
struct Snapshot {
  // Declared before `view` because members are destroyed in reverse order: the view, which points
  // into this state, must go first.
  std::shared_ptr<const json> state;
  std::unique_ptr<StateView> view;
};
// Being per thread, a snapshot opened on one thread does not change what reads on another thread
// see, and needs no lock.
thread_local Snapshot* tSnapshot = nullptr;  // the innermost live snapshot of this thread

// Ordinary devices are searched before aggregates, so they win when both hold the uid. A device
// without a uid yields null here, which equals no string.
const json* findDeviceByUid(const json& state, const std::string& uid) {
  for (const char* list : {"devices", "aggregates"})
    for (const json& device : listOf(state, list))
      if (device.value("uid", json()) == uid) return &device;
  return nullptr;
}

// A present, non-null field, else null (the read fails).
const json* field(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A device without the field has no input, which gives an empty list rather than an error.
std::vector<std::uint32_t> ordinaryInputBuffers(const json& device) {
  std::vector<std::uint32_t> counts;
  if (const json* buffers = field(device, "inputBuffers"))
    for (const json& n : *buffers) counts.push_back(n.get<std::uint32_t>());
  return counts;
}

// An aggregate's buffers: its subdevices' buffers in order, then one 1-channel buffer per tap;
// "aggregateLayout": "single" merges them into one buffer.
std::vector<std::uint32_t> aggregateInputBuffers(const json& state, const json& aggregate) {
  // A 2-channel microphone and one tap give {2, 1}; with the "single" layout that becomes {3}.
  std::vector<std::uint32_t> counts;
  // Subdevices are looked up by uid at each read, so one that is no longer in the state adds no
  // buffers.
  for (const json& sub : aggregate.value("subdevices", json::array()))
    if (const json* device = findDeviceByUid(state, sub.value("uid", std::string())))
      if (!device->contains("subdevices")) {
        auto more = ordinaryInputBuffers(*device);
        counts.insert(counts.end(), more.begin(), more.end());
      }
  for (size_t i = 0; i < aggregate.value("taps", json::array()).size(); ++i) counts.push_back(1);
  // An empty list stays empty: merging it would invent a buffer with 0 channels.
  if (state.value("aggregateLayout", std::string()) == "single" && !counts.empty()) {
    std::uint32_t total = 0;
    for (std::uint32_t n : counts) total += n;
    counts.assign(1, total);
  }
  return counts;
}

// The rate follows the master device: a master at 44100 gives 44100. With no master, a master uid
// that is not found, or a master without a stored rate, the result is 48000.
double aggregateSampleRate(const json& state, const json& aggregate) {
  if (const json* master = field(aggregate, "master"))
    if (const json* device = findDeviceByUid(state, master->get<std::string>()))
      if (const json* rate = field(*device, "nominalSampleRate")) return rate->get<double>();
  return 48000.0;
}

// Answers for object 1. The fault of each property is looked up before the state is read, so an
// injected status wins over whatever the lists hold.
OSStatus systemProperty(const json& state, const AudioObjectPropertyAddress& address,
                        std::uint32_t qualifierSize, const void* qualifier, PropertyValue* out) {
  switch (address.selector) {
    case kAudioHardwarePropertyDevices: {
      if (OSStatus f = fault(state, "deviceList")) return f;
      std::vector<AudioObjectID> ids;
      // Aggregates are listed along with ordinary devices, which lets DevicesWithUid find an
      // aggregate by its uid.
      for (const char* list : {"devices", "aggregates"})
        for (const json& device : listOf(state, list)) ids.push_back(device.at("id").get<AudioObjectID>());
      *out = idList(ids);
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyDefaultInputDevice: {
      if (OSStatus f = fault(state, "defaultInputDevice")) return f;
      // A missing or null entry is answered with success and id 0, the case DefaultInputDevice
      // handles as "no device".
      const json* id = field(state, "defaultInputDevice");
      *out = scalar<AudioObjectID>(id ? id->get<AudioObjectID>() : 0);
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (OSStatus f = fault(state, "translatePid")) return f;
      if (qualifierSize != sizeof(std::int32_t) || !qualifier) return kAudioHardwareBadPropertySizeError;
      std::int32_t pid;
      // The qualifier is an untyped pointer, so the pid is copied out once its size has been
      // checked.
      std::memcpy(&pid, qualifier, sizeof pid);
      AudioObjectID object = 0;
      for (const json& process : listOf(state, "processes")) {
        const json* p = field(process, "pid");
        // Compared in 64 bits so that a stored number outside the pid range is not narrowed into a
        // match. The first process with the pid wins; if none has it, the answer is success with
        // 0.
        if (p && p->is_number_integer() && p->get<std::int64_t>() == pid) {
          object = process.at("objectId").get<AudioObjectID>();
          break;
        }
      }
      *out = scalar(object);
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyProcessObjectList: {
      if (OSStatus f = fault(state, "processObjectList")) return f;
      std::vector<AudioObjectID> ids;
      for (const json& process : listOf(state, "processes"))
        ids.push_back(process.at("objectId").get<AudioObjectID>());
      *out = idList(ids);
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Serves both kinds of device. `aggregate` matters for the rate and the input buffers, which an
// aggregate derives from its members at each read instead of storing them.
OSStatus deviceProperty(const json& state, const json& device, bool aggregate,
                        const AudioObjectPropertyAddress& address, PropertyValue* out) {
  switch (address.selector) {
    case kAudioDevicePropertyDeviceUID: {
      if (OSStatus f = fault(state, "deviceUid")) return f;
      const json* uid = field(device, "uid");
      if (!uid) return kAudioHardwareUnknownPropertyError;
      *out = text(uid->get<std::string>());
      return kAudioHardwareNoError;
    }
    case kAudioObjectPropertyName: {
      // The name has no fault entry of its own; this read fails when the field is missing or null.
      const json* name = field(device, "name");
      if (!name) return kAudioHardwareUnknownPropertyError;
      *out = text(name->get<std::string>());
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      if (OSStatus f = fault(state, "sampleRate")) return f;
      if (aggregate) {
        *out = scalar(aggregateSampleRate(state, device));
        return kAudioHardwareNoError;
      }
      const json* rate = field(device, "nominalSampleRate");
      if (!rate) return kAudioHardwareUnknownPropertyError;
      *out = scalar(rate->get<double>());
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      if (OSStatus f = fault(state, "streamConfiguration")) return f;
      std::vector<std::uint32_t> counts;
      // In another scope the answer is a list with no buffers, not an error.
      if (address.scope == kAudioObjectPropertyScopeInput)
        counts = aggregate ? aggregateInputBuffers(state, device) : ordinaryInputBuffers(device);
      *out = bufferList(counts);
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Takes no state and so has no faults of its own. To make one of these reads fail, leave the field
// out of the process or set it to null.
OSStatus processProperty(const json& process, const AudioObjectPropertyAddress& address,
                         PropertyValue* out) {
  switch (address.selector) {
    case kAudioProcessPropertyPID: {
      const json* pid = field(process, "pid");
      if (!pid) return kAudioHardwareUnknownPropertyError;
      *out = scalar(pid->get<std::int32_t>());
      return kAudioHardwareNoError;
    }
    case kAudioProcessPropertyBundleID: {
      const json* bundle = field(process, "bundleId");
      if (!bundle) return kAudioHardwareUnknownPropertyError;
      *out = text(bundle->get<std::string>());
      return kAudioHardwareNoError;
    }
    case kAudioProcessPropertyIsRunningOutput: {
      const json* running = field(process, "runningOutput");
      if (!running) return kAudioHardwareUnknownPropertyError;
      // The field may be a boolean or a number: true and 1 count as running, false and 0 do not.
      bool on = running->is_boolean() ? running->get<bool>() : running->get<double>() != 0.0;
      *out = scalar<std::uint32_t>(on ? 1 : 0);
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Picks the property table by what kind of object has the id. The kinds are tried in a fixed
// order, so if a device and a tap shared an id, the device would answer. A known object with an
// unsupported selector gives the unknown-property error, an unknown id the bad-object error.
OSStatus resolve(const StateView& view, AudioObjectID object, const AudioObjectPropertyAddress& address,
                 std::uint32_t qualifierSize, const void* qualifier, PropertyValue* out) {
  const json& state = view.state();
  if (object == kAudioObjectSystemObject)
    return systemProperty(state, address, qualifierSize, qualifier, out);
  if (const json* device = view.find(StateView::kDevice, object))
    return deviceProperty(state, *device, false, address, out);
  if (const json* aggregate = view.find(StateView::kAggregate, object))
    return deviceProperty(state, *aggregate, true, address, out);
  if (const json* process = view.find(StateView::kProcess, object))
    return processProperty(*process, address, out);
  if (const json* tap = view.find(StateView::kTap, object)) {
    if (address.selector != kAudioTapPropertyUID) return kAudioHardwareUnknownPropertyError;
    if (OSStatus f = fault(state, "tapUid")) return f;
    *out = text(tap->at("uid").get<std::string>());
    // A tap answers for its uid and no other property.
    return kAudioHardwareNoError;
  }
  return kAudioHardwareBadObjectError;
}

// Resolves one property on the snapshot of this thread, or else on the current state.
OSStatus resolveNow(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::uint32_t qualifierSize, const void* qualifier, PropertyValue* out) {
  // The held state is used without going back to the file, so changes made after the snapshot was
  // opened, even by this thread, are not seen until it is closed.
  if (tSnapshot) {
    try {
      return resolve(*tSnapshot->view, object, address, qualifierSize, qualifier, out);
    } catch (const json::exception&) {  // a state of the wrong shape
      return kAudioHardwareUnspecifiedError;
    }
  }
  return sim::readState([&](const json& state) {
    // Unindexed, because one read walks at most four lists, while an index would first have to
    // pass over all of them.
    return resolve(StateView(state, false), object, address, qualifierSize, qualifier, out);
  });
}

// Devices, aggregates, taps and processes share one space of ids, since resolve gets a bare id and
// must find a single owner.
bool idInUse(const json& state, std::uint64_t id) {
  for (const char* list : {"devices", "aggregates", "taps"})
    if (findByKey(listOf(state, list), "id", id)) return true;
  return findByKey(listOf(state, "processes"), "objectId", id) != nullptr;
}

// Takes the next object id. Ids are never 0 (none) or 1 (the system object), never one an
// object holds, and never reused: once the 32-bit space is spent, creation fails.
std::optional<AudioObjectID> takeObjectId(json& state) {
  // Held in 64 bits so the end of the range can be seen: after 4294967295 is taken, 4294967296 is
  // stored and the next call returns nothing instead of wrapping to 0.
  std::uint64_t next = 200;
  auto stored = state.find("nextObjectId");
  if (stored != state.end() && stored->is_number_unsigned()) next = stored->get<std::uint64_t>();
  // A stored 0 or 1 is raised to 2. If 200 is stored and a device already has it, the loop moves
  // on to 201 and 202 is stored for the next call.
  next = std::max<std::uint64_t>(next, kAudioObjectSystemObject + 1);
  while (next <= std::numeric_limits<AudioObjectID>::max() && idInUse(state, next)) ++next;
  if (next > std::numeric_limits<AudioObjectID>::max()) return std::nullopt;
  // The counter moves forward even when objects are erased later, which is what keeps an old id
  // from coming back. It must be saved together with the new object, so callers run this inside
  // changeState.
  state["nextObjectId"] = next + 1;
  return static_cast<AudioObjectID>(next);
}

// Order is kept, because aggregateInputBuffers lists the buffers in the order of the subdevices.
json members(const std::vector<AggregateMember>& list) {
  json out = json::array();
  for (const AggregateMember& m : list) out.push_back({{"uid", m.uid}, {"drift", m.drift}});
  return out;
}

OSStatus eraseById(json& state, const char* list, AudioObjectID id) {
  // If the list is missing, this access gives null, which the array test turns into the same error
  // as an id that is not found.
  json& items = state[list];
  if (!items.is_array()) return kAudioHardwareBadObjectError;
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->value("id", json()) == id) {
      // Erasing makes the iterator invalid, so the function returns at once and removes one item
      // at most.
      items.erase(it);
      return kAudioHardwareNoError;
    }
  return kAudioHardwareBadObjectError;
}

}  // namespace

// Setting `global` makes `processes` the list of those to leave out; an empty list leaves out
// none.
CATapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  CATapDescription d;
  d.processes = std::move(processes);
  d.global = true;
  return d;
}

// Here `processes` are the ones to tap. It differs from the function above in leaving `global` at
// its default.
CATapDescription monoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
  CATapDescription d;
  d.processes = std::move(processes);
  return d;
}

// Snapshots nest: the outer one is remembered in `previous_` and comes back when this one ends.
// They must end in reverse order and on the thread that opened them, as scoped locals do.
ReadSnapshot::ReadSnapshot() : previous_(tSnapshot) {
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->state = sim::loadState();
  if (!snapshot->state) return;  // reads go to the file one by one and fail there as usual
  snapshot->view = std::make_unique<StateView>(*snapshot->state, true);
  // Set last, when state and view are complete. Until then the unique_ptr owns the snapshot and
  // frees it if building the index throws; from here the destructor does.
  tSnapshot = snapshot.release();
}

ReadSnapshot::~ReadSnapshot() {
  // The two are equal when the constructor could not load a state; then there is nothing to free
  // and an outer snapshot must stay in place.
  if (tSnapshot != previous_) {
    delete tSnapshot;
    tSnapshot = static_cast<Snapshot*>(previous_);
  }
}

// Builds the whole value just to measure it. Outside a snapshot the state can change before the
// data is read, so the size is a hint, not a promise. `*outDataSize` is left alone on failure.
OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier,
                             std::uint32_t* outDataSize) {
  PropertyValue value;
  OSStatus status = resolveNow(object, address, qualifierSize, qualifier, &value);
  if (status == kAudioHardwareNoError) *outDataSize = static_cast<std::uint32_t>(value.bytes.size());
  return status;
}

// `*ioDataSize` is the room on entry and the number of bytes written on success. A shortened array
// or text is still a success, so a full buffer is the reader's one sign that there may be more.
OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t qualifierSize, const void* qualifier,
                         std::uint32_t* ioDataSize, void* outData) {
  PropertyValue value;
  OSStatus status = resolveNow(object, address, qualifierSize, qualifier, &value);
  if (status != kAudioHardwareNoError) return status;
  size_t room = *ioDataSize;
  size_t n = value.bytes.size();
  if (n > room) {
    if (value.itemSize == 0) return kAudioHardwareBadPropertySizeError;
    // Rounds down to whole items: a room of 10 bytes with 4-byte ids gives 10 / 4 * 4 = 8, two
    // ids.
    n = room / value.itemSize * value.itemSize;
  }
  // With nothing to copy `outData` may be null, which memcpy does not allow even for a length of
  // 0.
  if (n > 0) std::memcpy(outData, value.bytes.data(), n);
  *ioDataSize = static_cast<std::uint32_t>(n);
  return kAudioHardwareNoError;
}

OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTapID) {
  return sim::changeState([&](json& state) {
    // Tested before an id is taken, so a creation that fails on purpose uses none up.
    if (OSStatus f = fault(state, "createTap")) return f;
    std::optional<AudioObjectID> taken = takeObjectId(state);
    if (!taken) return kAudioHardwareUnspecifiedError;
    AudioObjectID id = *taken;
    // If the state has no "taps" yet, the access gives null and push_back makes it an array. The
    // uid is built from the id, as in "SimTap-200", so it is as unique as the id.
    state["taps"].push_back({{"id", id},
                             {"uid", "SimTap-" + std::to_string(id)},
                             {"name", description.name},
                             {"processes", description.processes},
                             {"global", description.global},
                             {"mono", description.mono},
                             {"private", description.isPrivate},
                             {"muteBehavior", description.muteBehavior},
                             {"ownerPid", ::getpid()}});
    *outTapID = id;
    return kAudioHardwareNoError;
  });
}

OSStatus destroyProcessTap(AudioObjectID tapID) {
  return sim::changeState([&](json& state) {
    if (OSStatus f = fault(state, "destroyTap")) return f;
    // Aggregates refer to taps by uid in their own list, so an aggregate that used this tap keeps
    // its entry and still reports a buffer for it.
    return eraseById(state, "taps", tapID);
  });
}

OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                               AudioObjectID* outDeviceID) {
  return sim::changeState([&](json& state) {
    if (OSStatus f = fault(state, "createAggregate")) return f;
    // A uid must be new among devices and aggregates alike, because subdevices and masters are
    // found by uid. This comes before takeObjectId, so a refused request uses no id.
    if (findDeviceByUid(state, description.uid)) return kAudioHardwareIllegalOperationError;
    std::optional<AudioObjectID> taken = takeObjectId(state);
    if (!taken) return kAudioHardwareUnspecifiedError;
    AudioObjectID id = *taken;
    json aggregate = {{"id", id},
                      {"uid", description.uid},
                      {"name", description.name},
                      {"private", description.isPrivate},
                      {"subdevices", members(description.subdevices)},
                      {"taps", members(description.taps)},
                      {"ownerPid", ::getpid()}};
    // Left out when there is no master, so that aggregateSampleRate finds no field and falls back
    // to its fixed rate.
    if (description.master) aggregate["master"] = *description.master;
    state["aggregates"].push_back(std::move(aggregate));
    *outDeviceID = id;
    return kAudioHardwareNoError;
  });
}

OSStatus destroyAggregateDevice(AudioObjectID deviceID) {
  return sim::changeState([&](json& state) {
    if (OSStatus f = fault(state, "destroyAggregate")) return f;
    // Searches aggregates alone: the id of an ordinary device gives the bad-object error, and so
    // does destroying the same aggregate twice.
    return eraseById(state, "aggregates", deviceID);
  });
}

}  // namespace coreaudio
