#include "pipewire/pipewire_system.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include "log.h"

// libpipewire's interface calls (pw_core_sync, pw_registry_bind, pw_node_add_listener, …) are
// macros that expand to GNU statement expressions; -Wpedantic would flag every call here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

namespace audiotap::pipewire {
namespace {

// The property that marks a device node with the UID it was built for.
constexpr const char* kMarkKey = "quillbeam.audiotap.device";
constexpr const char* kTapUidPrefix = "quillbeam-tap-";
constexpr std::uint32_t kRate = 48000;
constexpr const char* kLowestPriority = "-100000";
// How long a recorder on a device is left to the session manager, which links one within tens
// of milliseconds when it runs, before the helper links it.
constexpr std::chrono::milliseconds kRecorderWait{1000};
constexpr const char* kServerGone =
    "PipeWire went away; what the helper had built there went with it";

Properties ToProperties(const spa_dict* dict) {
  Properties props;
  if (!dict) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) props[item->key] = item->value;
  }
  return props;
}

std::uint64_t SerialOf(const Properties& props) {
  std::optional<std::string> text = Graph::Text(props, PW_KEY_OBJECT_SERIAL);
  std::uint64_t serial = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), serial);
  return serial;
}

std::uint32_t IdProperty(const Properties& props, const char* key) {
  std::optional<std::string> text = Graph::Text(props, key);
  std::uint32_t id = SPA_ID_INVALID;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), id).ec != std::errc())
    return SPA_ID_INVALID;
  return id;
}

// The node name in a default.* metadata value ({"name": "…"}).
std::optional<std::string> NameInJson(const char* value) {
  if (!value) return std::nullopt;
  spa_json outer, object;
  spa_json_init(&outer, value, std::strlen(value));
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      std::vector<char> name(std::strlen(value) + 1);
      if (spa_json_get_string(&object, name.data(), static_cast<int>(name.size())) <= 0)
        return std::nullopt;
      return std::string(name.data());
    }
    const char* skipped;
    if (spa_json_next(&object, &skipped) <= 0) return std::nullopt;
  }
  return std::nullopt;
}

// The position names of a device of that many channels: the microphone first, the tap last.
const char* PositionOf(std::uint32_t channels, std::uint32_t channel) {
  if (channels == 1) return "MONO";
  return channel == 0 ? "FL" : "FR";
}

// Gives a recording stream input ports of the device's layout (planar floats, as the graph
// carries them), as the session manager does before it links a stream.
void SetRecorderLayoutLocked(pw_proxy* recorder, std::uint32_t channels) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = kRate;
  info.channels = channels;
  if (channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  }
  std::uint8_t formatBuffer[512];
  spa_pod_builder formatBuilder{};
  spa_pod_builder_init(&formatBuilder, formatBuffer, sizeof formatBuffer);
  spa_pod* format = spa_format_audio_raw_build(&formatBuilder, SPA_PARAM_Format, &info);
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  auto* config = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig,
      SPA_PARAM_PORT_CONFIG_direction, SPA_POD_Id(SPA_DIRECTION_INPUT),
      SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp),
      SPA_PARAM_PORT_CONFIG_format, SPA_POD_Pod(format)));
  pw_node_set_param(reinterpret_cast<pw_node*>(recorder), SPA_PARAM_PortConfig, 0, config);
}

}  // namespace

class PipeWireSystem::Lock {
 public:
  explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~Lock() { pw_thread_loop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// One connection to the core, the registry's mirror and the proxies that read the objects the
// registry's announcements leave out (a client's properties, a stream's state, the defaults).
struct PipeWireSystem::Core {
  struct Watch {
    Core* core = nullptr;
    std::uint32_t id = 0;
    bool client = false;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  explicit Core(PipeWireSystem* system) : owner(system) {}
  ~Core() {
    for (auto& [id, watch] : watches) {
      spa_hook_remove(&watch->listener);
      pw_proxy_destroy(watch->proxy);
    }
    if (metadata) {
      spa_hook_remove(&metadataListener);
      pw_proxy_destroy(metadata);
    }
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
  }

  void Follow(std::uint32_t id, bool isClient, const char* type, std::uint32_t version);

  PipeWireSystem* owner;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  pw_proxy* metadata = nullptr;
  std::uint32_t metadataId = 0;
  spa_hook metadataListener{};
  // Every "default" metadata the registry shows: a restarted session manager's new one may
  // come before the old one is gone.
  std::set<std::uint32_t> defaultMetadata;
  std::map<std::uint32_t, std::unique_ptr<Watch>> watches;
  Graph graph;
  bool lost = false;
  std::string lostWhy;
  int syncSeq = -1;
  bool synced = false;
};

struct PipeWireSystem::Tap {
  std::uint64_t generation = 0;
  bool global = false;
  std::set<std::string> keys;  // the processes taken, or for a global tap those left out
  ObjectId device = 0;
  std::map<std::uint32_t, pw_proxy*> links;  // by the stream's output port
  std::uint32_t widest = 0;                   // channels of the widest stream taken
  // For a global tap on a device: the default output it takes, as the log last told it.
  std::string output;
};

namespace {

// Logs what a global tap takes when that changed since its device was built: what plays on
// the desktop's default output, whose node is `sink` (0 when it is gone).
void LogOutputChange(PipeWireSystem::Tap& tap, const Graph& graph, std::uint32_t sink) {
  std::string output;
  if (!graph.defaultSink)
    output = "every application's output (there is no default output)";
  else if (sink == 0)
    output = "nothing until the next default output: " + *graph.defaultSink + " is gone";
  else
    output = "what plays on the default output " + *graph.defaultSink;
  if (output == tap.output) return;
  if (!tap.output.empty()) Log("the global tap now takes " + output);
  tap.output = std::move(output);
}

}  // namespace

struct PipeWireSystem::Device {
  PipeWireSystem* owner = nullptr;
  std::uint64_t generation = 0;
  std::string uid;
  std::uint32_t channels = 1;
  pw_proxy* node = nullptr;
  spa_hook listener{};
  std::uint32_t nodeId = SPA_ID_INVALID;
  bool removed = false;
  std::optional<std::string> error;
  std::vector<pw_proxy*> micLinks;
  // Recorders the helper linked to the device (their links by input port), and those it found
  // unlinked, since when.
  std::map<std::uint32_t, std::map<std::uint32_t, pw_proxy*>> recorderLinks;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> unlinkedSince;
  std::set<std::uint32_t> configuredRecorders;  // given the device's layout by the helper
  ObjectId tap = 0;
  float micVolume = 1, tapVolume = 1;
};

namespace {

void OnWatchedClient(void* data, const pw_client_info* info) {
  auto* watch = static_cast<PipeWireSystem::Core::Watch*>(data);
  auto found = watch->core->graph.clients.find(watch->id);
  if (found == watch->core->graph.clients.end() || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS))
    return;
  for (auto& [key, value] : ToProperties(info->props)) found->second.props[key] = value;
  watch->core->owner->GraphChangedFromLoop();
}

void OnWatchedNode(void* data, const pw_node_info* info) {
  auto* watch = static_cast<PipeWireSystem::Core::Watch*>(data);
  auto found = watch->core->graph.nodes.find(watch->id);
  if (found == watch->core->graph.nodes.end()) return;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
    found->second.running = info->state == PW_NODE_STATE_RUNNING;
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    for (auto& [key, value] : ToProperties(info->props)) found->second.props[key] = value;
    watch->core->owner->GraphChangedFromLoop();
  }
}

const pw_client_events kClientEvents = {
    .version = PW_VERSION_CLIENT_EVENTS, .info = OnWatchedClient, .permissions = nullptr};
const pw_node_events kNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS, .info = OnWatchedNode, .param = nullptr};

int OnMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                       const char* value) {
  auto* core = static_cast<PipeWireSystem::Core*>(data);
  if (subject != PW_ID_CORE) return 0;
  if (!key || std::strcmp(key, "default.audio.source") == 0)
    core->graph.defaultSource = key ? NameInJson(value) : std::nullopt;
  if (!key || std::strcmp(key, "default.audio.sink") == 0) {
    core->graph.defaultSink = key ? NameInJson(value) : std::nullopt;
    core->owner->GraphChangedFromLoop();
  }
  return 0;
}

const pw_metadata_events kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                            .property = OnMetadataProperty};

}  // namespace

void PipeWireSystem::Core::Follow(std::uint32_t id, bool isClient, const char* type,
                                 std::uint32_t version) {
  auto watch = std::make_unique<Watch>();
  watch->core = this;
  watch->id = id;
  watch->client = isClient;
  watch->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
  if (!watch->proxy) return;
  if (isClient)
    pw_client_add_listener(reinterpret_cast<pw_client*>(watch->proxy), &watch->listener,
                           &kClientEvents, watch.get());
  else
    pw_node_add_listener(reinterpret_cast<pw_node*>(watch->proxy), &watch->listener, &kNodeEvents,
                         watch.get());
  watches[id] = std::move(watch);
}

namespace {

// Binds the "default" metadata `id`, whose properties (the defaults) then arrive as events.
void BindDefaultMetadata(PipeWireSystem::Core& core, std::uint32_t id) {
  core.metadata = static_cast<pw_proxy*>(
      pw_registry_bind(core.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  core.metadataId = id;
  if (core.metadata)
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(core.metadata), &core.metadataListener,
                             &kMetadataEvents, &core);
}

void OnGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* dict) {
  auto* core = static_cast<PipeWireSystem::Core*>(data);
  Graph& graph = core->graph;
  Properties props = ToProperties(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    graph.clients[id] = {SerialOf(props), std::move(props)};
    core->Follow(id, true, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    NodeRecord& node = graph.nodes[id] = {SerialOf(props), std::move(props), false};
    // A recorder's target is in its full properties only.
    if (IsPlaybackStream(node) || IsRecordingStream(node))
      core->Follow(id, false, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    PortRecord port;
    port.node = IdProperty(props, PW_KEY_NODE_ID);
    port.output = Graph::Text(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = Graph::Text(props, PW_KEY_PORT_MONITOR) == "true";
    port.channel = Graph::Text(props, PW_KEY_AUDIO_CHANNEL).value_or("");
    graph.ports[id] = port;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    graph.links[id] = {IdProperty(props, PW_KEY_LINK_OUTPUT_NODE),
                       IdProperty(props, PW_KEY_LINK_OUTPUT_PORT),
                       IdProperty(props, PW_KEY_LINK_INPUT_NODE),
                       IdProperty(props, PW_KEY_LINK_INPUT_PORT)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    if (Graph::Text(props, PW_KEY_METADATA_NAME) != "default") return;
    core->defaultMetadata.insert(id);
    if (!core->metadata) BindDefaultMetadata(*core, id);
    return;
  } else {
    return;
  }
  core->owner->GraphChangedFromLoop();
}

void OnGlobalRemove(void* data, std::uint32_t id) {
  auto* core = static_cast<PipeWireSystem::Core*>(data);
  Graph& graph = core->graph;
  if (auto watch = core->watches.find(id); watch != core->watches.end()) {
    spa_hook_remove(&watch->second->listener);
    pw_proxy_destroy(watch->second->proxy);
    core->watches.erase(watch);
  }
  // The session manager that keeps the defaults restarted: its new "default" metadata is bound
  // when it comes. Until then the last defaults it published stand.
  core->defaultMetadata.erase(id);
  if (core->metadata && id == core->metadataId) {
    spa_hook_remove(&core->metadataListener);
    pw_proxy_destroy(core->metadata);
    core->metadata = nullptr;
    core->metadataId = 0;
    // The new one came first: it is the one now (its properties replay as it is bound).
    if (!core->defaultMetadata.empty()) BindDefaultMetadata(*core, *core->defaultMetadata.rbegin());
  }
  const bool followed = graph.ports.erase(id) + graph.links.erase(id) > 0;
  graph.clients.erase(id);
  graph.nodes.erase(id);
  if (followed)
    core->owner->GraphChangedFromLoop();
  else
    core->owner->Signal();
}

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = OnGlobal, .global_remove = OnGlobalRemove};

}  // namespace

void PipeWireSystem::OnCoreDone(Core& core, std::uint32_t id, int seq) {
  if (id == PW_ID_CORE && seq == core.syncSeq) core.synced = true;
  pw_thread_loop_signal(loop_, false);
}

void PipeWireSystem::OnCoreError(Core& core, std::uint32_t id, int res, const char* message) {
  if (id == PW_ID_CORE && res == -EPIPE) {
    core.lost = true;
    core.lostWhy = message ? message : spa_strerror(res);
  }
  pw_thread_loop_signal(loop_, false);
}

namespace {

void OnDone(void* data, std::uint32_t id, int seq) {
  auto* core = static_cast<PipeWireSystem::Core*>(data);
  core->owner->OnCoreDone(*core, id, seq);
}

void OnError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* core = static_cast<PipeWireSystem::Core*>(data);
  core->owner->OnCoreError(*core, id, res, message);
}

const pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                    .info = nullptr,
                                    .done = OnDone,
                                    .ping = nullptr,
                                    .error = OnError,
                                    .remove_id = nullptr,
                                    .bound_id = nullptr,
                                    .add_mem = nullptr,
                                    .remove_mem = nullptr};

void OnDeviceBound(void* data, std::uint32_t global) {
  auto* device = static_cast<PipeWireSystem::Device*>(data);
  device->nodeId = global;
  device->owner->Signal();
}

void OnDeviceRemoved(void* data) {
  auto* device = static_cast<PipeWireSystem::Device*>(data);
  device->removed = true;
  device->owner->Signal();
}

void OnDeviceError(void* data, int, int res, const char* message) {
  auto* device = static_cast<PipeWireSystem::Device*>(data);
  device->error = message ? message : spa_strerror(res);
  device->owner->Signal();
}

const pw_proxy_events kDeviceEvents = {.version = PW_VERSION_PROXY_EVENTS,
                                       .destroy = nullptr,
                                       .bound = OnDeviceBound,
                                       .removed = OnDeviceRemoved,
                                       .done = nullptr,
                                       .error = OnDeviceError};

}  // namespace

PipeWireSystem::PipeWireSystem(Options options)
    : timeout_(options.timeout), remote_(std::move(options.remote)) {
  // libpipewire's threads (the loop's, the context's data loop) take no signals: SIGTERM and
  // SIGINT are for the thread the program waits on them with, which may block them only
  // after the audio system is open.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("quillbeam-pipewire", nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  recorderTimer_ = pw_loop_add_timer(
      pw_thread_loop_get_loop(loop_),
      [](void* data, std::uint64_t) { static_cast<PipeWireSystem*>(data)->RecorderWaitEndedFromLoop(); },
      this);
  pw_thread_loop_start(loop_);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PipeWireSystem::~PipeWireSystem() {
  {
    Lock lock(loop_);
    for (auto& [id, tap] : taps_)
      for (auto& [port, link] : tap->links) pw_proxy_destroy(link);
    taps_.clear();
    for (auto& [id, device] : devices_) DropDeviceLocked(*device);
    devices_.clear();
    core_.reset();
  }
  pw_thread_loop_stop(loop_);
  if (recorderTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), recorderTimer_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

void PipeWireSystem::Signal() { pw_thread_loop_signal(loop_, false); }

std::string PipeWireSystem::AddressText() const {
  if (remote_) return *remote_;
  return CoreSocketPath().value_or("pipewire-0 (no runtime directory is set)");
}

bool PipeWireSystem::SameServerLocked(std::uint64_t generation) const {
  return core_ && !core_->lost && generation == generation_;
}

template <typename Done>
bool PipeWireSystem::WaitLocked(Done done, Deadline deadline, std::string* error) {
  const std::uint64_t cutsAtStart = cuts_;
  for (;;) {
    if (cuts_ != cutsAtStart) {
      *error = "the helper is ending and stopped waiting for PipeWire";
      return false;
    }
    if (cutoff_) deadline = std::min(deadline, *cutoff_);
    if (core_->lost) {
      *error = "the connection to PipeWire at " + AddressText() + " was lost: " + core_->lostWhy;
      return false;
    }
    if (done()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      *error = "PipeWire at " + AddressText() + " did not answer within " +
               std::to_string(timeout_.count()) + " ms";
      return false;
    }
    timespec until{};
    pw_thread_loop_get_time(
        loop_, &until,
        static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
    pw_thread_loop_timed_wait_full(loop_, &until);
  }
}

bool PipeWireSystem::EnsureConnectedLocked(std::string* error) {
  if (core_ && !core_->lost) return true;
  if (core_) {  // the server went away: what was built there is gone with it
    // The proxies first: they belong to the old core, which frees them as it goes.
    for (auto& [id, tap] : taps_) {
      for (auto& [port, link] : tap->links) pw_proxy_destroy(link);
      tap->links.clear();
    }
    for (auto& [id, device] : devices_) DropDeviceLocked(*device);
    core_.reset();
  }
  auto core = std::make_unique<Core>(this);
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "QuillBeam audio tap", nullptr);
  if (remote_) pw_properties_set(props, PW_KEY_REMOTE_NAME, remote_->c_str());
  core->core = pw_context_connect(context_, props, 0);
  if (!core->core) {
    *error = "could not connect to PipeWire at " + AddressText() + ": " + std::strerror(errno);
    return false;
  }
  pw_core_add_listener(core->core, &core->coreListener, &kCoreEvents, core.get());
  core->registry = pw_core_get_registry(core->core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(core->registry, &core->registryListener, &kRegistryEvents, core.get());
  core_ = std::move(core);
  ++generation_;
  return SyncLocked(error);
}

bool PipeWireSystem::SyncLocked(std::string* error) {
  // Twice: the first round's answers make the mirror bind new objects, whose properties and
  // state the second round brings in.
  for (int round = 0; round < 2; ++round) {
    core_->synced = false;
    core_->syncSeq = pw_core_sync(core_->core, PW_ID_CORE, 0);
    if (!WaitLocked([&] { return core_->synced; }, NextDeadline(), error)) return false;
  }
  return true;
}

AudioSystem::Support PipeWireSystem::CheckSupport() {
  Lock lock(loop_);
  std::string error;
  if (!EnsureConnectedLocked(&error)) return {false, error};
  return {true, ""};
}

ProcessList PipeWireSystem::ListProcesses() {
  Lock lock(loop_);
  ProcessList result;
  std::string error;
  if (!EnsureConnectedLocked(&error) || !SyncLocked(&error)) {
    result.status = Status::Failed(error);
    return result;
  }
  result.processes =
      processes_.Update(core_->graph, IdentifyClients(core_->graph, ::getpid()));
  return result;
}

TapResult PipeWireSystem::ProcessForPid(std::int32_t pid) {
  ProcessList read = ListProcesses();
  if (!read.status.ok) return {read.status, 0};
  Lock lock(loop_);
  return {Status::Ok(), processes_.ObjectForPid(pid)};
}

ObjectId PipeWireSystem::NodeObjectLocked(std::uint32_t node) {
  std::uint64_t serial = core_->graph.nodes.at(node).serial;
  auto [at, added] = nodeObjects_.try_emplace(serial, 0);
  if (added) at->second = ids_.Next();
  return at->second;
}

InputDeviceInfo PipeWireSystem::DefaultInputDevice() {
  Lock lock(loop_);
  InputDeviceInfo result;
  std::string error;
  if (!EnsureConnectedLocked(&error) || !SyncLocked(&error)) {
    result.status = Status::Failed(error);
    return result;
  }
  const Graph& graph = core_->graph;
  result.status.detail = "PipeWire has no default source";
  if (!graph.defaultSource) return result;
  std::uint32_t id = graph.NodeNamed(*graph.defaultSource);
  if (id == 0) {
    result.status.detail = "the default source " + *graph.defaultSource + " does not exist";
    return result;
  }
  const NodeRecord& node = graph.nodes.at(id);
  if (Graph::Text(node.props, kMarkKey)) {  // a device of a helper, made default for want of any other
    result.status.detail = "the default source " + *graph.defaultSource + " is a helper's device";
    return result;
  }
  std::string mediaClass = Graph::Text(node.props, PW_KEY_MEDIA_CLASS).value_or("");
  if (mediaClass.rfind("Audio/Source", 0) != 0) {  // a sink's monitor is no microphone
    result.status.detail =
        "the default source " + *graph.defaultSource + " is a " + mediaClass + " node";
    return result;
  }
  result.status.detail = "";
  result.device = NodeObjectLocked(id);
  result.uid = *graph.defaultSource;
  result.name = Graph::Text(node.props, PW_KEY_NODE_DESCRIPTION);
  result.inputChannels = 1;  // mixed down to one channel of the device
  return result;
}

TapResult PipeWireSystem::CreateTap(const TapRequest& request) {
  Lock lock(loop_);
  std::string error;
  if (!EnsureConnectedLocked(&error)) return {Status::Failed(error), 0};
  auto tap = std::make_unique<Tap>();
  tap->generation = generation_;
  tap->global = request.global;
  for (ObjectId process : request.processes)
    if (std::optional<std::string> key = processes_.KeyOf(process)) tap->keys.insert(*key);
  if (!tap->global && tap->keys.empty())
    return {Status::Failed("the processes to tap are gone"), 0};
  ObjectId id = ids_.Next();
  taps_[id] = std::move(tap);
  return {Status::Ok(), id};
}

Status PipeWireSystem::RetargetTap(ObjectId tapId, const TapRequest& request) {
  Lock lock(loop_);
  auto found = taps_.find(tapId);
  if (found == taps_.end()) return Status::Failed("no such tap");
  Tap& tap = *found->second;
  if (!SameServerLocked(tap.generation))
    return Status::Failed("the tap " + std::to_string(tapId) + " was built on a server that is gone");
  std::set<std::string> keys;
  for (ObjectId process : request.processes)
    if (std::optional<std::string> key = processes_.KeyOf(process)) keys.insert(*key);
  if (!request.global && keys.empty()) return Status::Failed("the processes to tap are gone");
  tap.global = request.global;
  tap.keys = std::move(keys);
  UpdateTapLinksLocked(tap);
  std::string error;
  if (!SyncLocked(&error)) return Status::Failed(error);
  return Status{true, "ok", false};
}

std::optional<std::string> PipeWireSystem::TapUid(ObjectId tap) {
  Lock lock(loop_);
  if (!taps_.count(tap)) return std::nullopt;
  return kTapUidPrefix + std::to_string(tap);
}

Status PipeWireSystem::DestroyTap(ObjectId tap) {
  Lock lock(loop_);
  auto found = taps_.find(tap);
  if (found == taps_.end()) return Status::Failed("no such tap");
  for (auto& [port, link] : found->second->links) pw_proxy_destroy(link);
  if (auto device = devices_.find(found->second->device); device != devices_.end())
    device->second->tap = 0;
  taps_.erase(found);
  return Status{true, "ok", false};
}

void PipeWireSystem::GraphChangedFromLoop() {
  for (auto& [id, tap] : taps_) UpdateTapLinksLocked(*tap);
  for (auto& [id, device] : devices_) LinkWaitingRecordersLocked(*device);
  Signal();  // a call may be waiting for what changed
}

void PipeWireSystem::RecorderWaitEndedFromLoop() {
  for (auto& [id, device] : devices_) LinkWaitingRecordersLocked(*device);
}

void PipeWireSystem::LinkRecorderLocked(Device& device, std::uint32_t recorder,
                                        const std::vector<std::uint32_t>& inputs,
                                        const std::map<std::string, std::uint32_t>& deviceOutputs) {
  const Graph& graph = core_->graph;
  auto [links, first] = device.recorderLinks.try_emplace(recorder);
  if (first) {
    device.unlinkedSince.erase(recorder);
    Log("a recorder on " + device.uid + " (node " + std::to_string(recorder) +
        ") is linked to it by the helper: no session manager linked it within " +
        std::to_string(kRecorderWait.count()) + " ms");
  }
  // Channel to like channel; a recorder of another layout takes the channels in order.
  std::size_t index = 0;
  for (std::uint32_t input : inputs) {
    auto output = deviceOutputs.find(graph.ports.at(input).channel);
    if (output == deviceOutputs.end()) {
      output = deviceOutputs.begin();
      std::advance(output, std::min(index, deviceOutputs.size() - 1));
    }
    ++index;
    if (links->second.count(input)) continue;
    if (pw_proxy* link = LinkLocked(device.nodeId, output->second, recorder, input))
      links->second[input] = link;
  }
}

void PipeWireSystem::LinkWaitingRecordersLocked(Device& device) {
  if (!SameServerLocked(device.generation) || device.nodeId == SPA_ID_INVALID || device.removed)
    return;
  const Graph& graph = core_->graph;
  for (auto it = device.recorderLinks.begin(); it != device.recorderLinks.end();) {
    if (graph.nodes.count(it->first)) {
      ++it;
      continue;
    }
    for (auto& [port, link] : it->second) pw_proxy_destroy(link);  // gone with the recorder
    it = device.recorderLinks.erase(it);
  }
  std::erase_if(device.unlinkedSince, [&](const auto& entry) { return !graph.nodes.count(entry.first); });
  std::erase_if(device.configuredRecorders, [&](std::uint32_t node) { return !graph.nodes.count(node); });

  // What a recorder reads are the device's monitor ports, one a channel.
  std::map<std::string, std::uint32_t> deviceOutputs;
  for (const auto& [id, port] : graph.ports)
    if (port.node == device.nodeId && port.output) deviceOutputs[port.channel] = id;
  auto deviceNode = graph.nodes.find(device.nodeId);
  if (deviceOutputs.empty() || deviceNode == graph.nodes.end()) return;
  const std::string serial = std::to_string(deviceNode->second.serial);
  std::set<std::uint32_t> linked;  // recorders anything feeds
  for (const auto& [id, link] : graph.links) linked.insert(link.inputNode);

  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> nextDue;
  for (const auto& [id, node] : graph.nodes) {
    if (!IsRecordingStream(node) || device.recorderLinks.count(id)) continue;
    std::optional<std::string> target = Graph::Text(node.props, PW_KEY_TARGET_OBJECT);
    if (target != device.uid && target != serial) continue;
    if (linked.count(id)) {
      device.unlinkedSince.erase(id);
      continue;
    }
    const auto since = device.unlinkedSince.try_emplace(id, now).first->second;
    if (now - since < kRecorderWait) {
      nextDue = std::min(nextDue.value_or(since + kRecorderWait), since + kRecorderWait);
      continue;
    }
    std::vector<std::uint32_t> inputs = graph.PortsOf(id, false);
    if (inputs.empty()) {
      // A stream has no ports until someone sets its layout (the session manager does as it
      // links one): the device's own, so that the stream converts to what it asked for. The
      // ports it then announces bring this back here.
      auto watch = core_->watches.find(id);
      if (watch != core_->watches.end() && device.configuredRecorders.insert(id).second)
        SetRecorderLayoutLocked(watch->second->proxy, device.channels);
      continue;
    }
    LinkRecorderLocked(device, id, inputs, deviceOutputs);
  }
  // The ports of a recorder the helper links are announced one by one: each is linked as it
  // comes.
  for (auto& [id, links] : device.recorderLinks)
    LinkRecorderLocked(device, id, graph.PortsOf(id, false), deviceOutputs);
  if (nextDue) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*nextDue - now);
    timespec value{static_cast<time_t>(left.count() / 1000000000),
                   static_cast<long>(left.count() % 1000000000)};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), recorderTimer_, &value, nullptr, false);
  }
}

bool PipeWireSystem::TapWantsLocked(const Tap& tap, const ClientIdentity& identity) const {
  if (identity.kind != ClientIdentity::Kind::kApplication) return false;
  return tap.global != (tap.keys.count(identity.key) > 0);
}

pw_proxy* PipeWireSystem::LinkLocked(std::uint32_t outputNode, std::uint32_t outputPort,
                                     std::uint32_t inputNode, std::uint32_t inputPort) {
  pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outputNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outputPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inputNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
  auto* link = static_cast<pw_proxy*>(pw_core_create_object(
      core_->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  return link;
}

void PipeWireSystem::UpdateTapLinksLocked(Tap& tap) {
  if (!SameServerLocked(tap.generation)) return;
  const Graph& graph = core_->graph;
  Device* device = nullptr;
  if (auto found = devices_.find(tap.device); found != devices_.end()) device = found->second.get();
  std::uint32_t input = 0;
  if (device && device->nodeId != SPA_ID_INVALID && !device->removed)
    for (std::uint32_t port : graph.PortsOf(device->nodeId, false))
      if (graph.ports.at(port).channel == PositionOf(device->channels, device->channels - 1))
        input = port;

  std::map<std::uint32_t, std::uint32_t> wanted;  // output port -> its node
  std::uint32_t widest = 0;
  if (input != 0) {
    std::map<std::uint32_t, ClientIdentity> identities = IdentifyClients(graph, ::getpid());
    // The whole system's output is what plays on the default sink (as a platform's global tap
    // takes what the speakers play, not what an application feeds a virtual microphone).
    // The default is read anew at every change of the registry or of the "default"
    // metadata, so the tap follows the user's switch of output, and an unplugged output's
    // successor, as the streams move or start there.
    std::set<std::uint32_t> onSpeaker;
    std::uint32_t sink = 0;
    if (tap.global && graph.defaultSink) sink = graph.NodeNamed(*graph.defaultSink);
    if (sink != 0)
      for (const auto& [id, link] : graph.links)
        if (link.inputNode == sink) onSpeaker.insert(link.outputNode);
    if (tap.global) LogOutputChange(tap, graph, sink);
    for (const auto& [id, node] : graph.nodes) {
      if (!IsPlaybackStream(node)) continue;
      if (tap.global && graph.defaultSink && !onSpeaker.count(id)) continue;
      auto identity = identities.find(IdProperty(node.props, PW_KEY_CLIENT_ID));
      if (identity == identities.end() || !TapWantsLocked(tap, identity->second)) continue;
      std::vector<std::uint32_t> ports = graph.PortsOf(id, true);
      for (std::uint32_t port : ports) wanted[port] = id;
      widest = std::max(widest, static_cast<std::uint32_t>(ports.size()));
    }
  }
  for (auto it = tap.links.begin(); it != tap.links.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    pw_proxy_destroy(it->second);
    it = tap.links.erase(it);
  }
  for (const auto& [port, node] : wanted)
    if (!tap.links.count(port))
      if (pw_proxy* link = LinkLocked(node, port, device->nodeId, input)) tap.links[port] = link;
  tap.widest = widest;
  if (device) {
    // The ports linked into one input are summed; the channel's volume makes that their mean.
    float volume = widest > 1 ? 1.0f / static_cast<float>(widest) : 1.0f;
    if (volume != device->tapVolume) {
      device->tapVolume = volume;
      SetChannelVolumesLocked(*device);
    }
  }
}

void PipeWireSystem::SetChannelVolumesLocked(Device& device) {
  if (!device.node) return;
  float volumes[2] = {device.micVolume, device.tapVolume};
  const float* first = device.channels == 2 ? volumes : volumes + 1;
  std::uint8_t buffer[256];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
  spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, device.channels, first);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  pw_node_set_param(reinterpret_cast<pw_node*>(device.node), SPA_PARAM_Props, 0, pod);
}

AggregateResult PipeWireSystem::CreateAggregate(const AggregateRequest& request) {
  Lock lock(loop_);
  std::string error;
  if (!EnsureConnectedLocked(&error) || !SyncLocked(&error)) return {Status::Failed(error), 0};
  Tap* tap = nullptr;
  ObjectId tapId = 0;
  for (auto& [id, candidate] : taps_)
    if (kTapUidPrefix + std::to_string(id) == request.tapUid) {
      tap = candidate.get();
      tapId = id;
    }
  if (!tap || !SameServerLocked(tap->generation))
    return {Status::Failed("the tap " + request.tapUid + " is gone"), 0};
  const Graph& graph = core_->graph;
  if (graph.NodeNamed(request.uid) != 0)
    return {Status::Failed("a node named " + request.uid + " exists", true), 0};
  std::uint32_t mic = 0;
  if (request.microphoneUid) {
    mic = graph.NodeNamed(*request.microphoneUid);
    if (mic == 0)
      return {Status::Failed("the microphone " + *request.microphoneUid + " is gone"), 0};
  }

  auto device = std::make_unique<Device>();
  device->owner = this;
  device->generation = generation_;
  device->uid = request.uid;
  // A host such as Chromium opens any input as at most two channels and mixes any further
  // channel into both, so the microphone is mixed down to one channel and the tap takes the
  // other: the host can always tell them apart.
  device->channels = mic ? 2 : 1;
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual",
      PW_KEY_NODE_NAME, request.uid.c_str(), PW_KEY_NODE_DESCRIPTION, request.name.c_str(),
      PW_KEY_OBJECT_LINGER, "false", kMarkKey, request.uid.c_str(),
      // Never the default input while anything else could be: WirePlumber takes the candidate
      // of the highest priority.session, and a sink (its monitor) is a candidate too.
      PW_KEY_PRIORITY_SESSION, kLowestPriority,
      // What a recorder reads are the null sink's monitor ports: the channel volumes (which
      // make a channel the mean of its inputs) must apply there.
      "monitor.channel-volumes", "true", nullptr);
  pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%u", device->channels);
  pw_properties_setf(props, PW_KEY_AUDIO_RATE, "%u", kRate);
  pw_properties_set(props, "audio.position",
                    device->channels == 2 ? "[ FL, FR ]" : "[ MONO ]");
  device->node = static_cast<pw_proxy*>(pw_core_create_object(
      core_->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (!device->node)
    return {Status::Failed("creating the node failed: " + std::string(std::strerror(errno))), 0};
  pw_proxy_add_listener(device->node, &device->listener, &kDeviceEvents, device.get());

  Device& built = *device;
  auto fail = [&](const std::string& why) -> AggregateResult {
    DropDeviceLocked(built);
    return {Status::Failed(why), 0};
  };
  // "ready" promises a device a recorder can open at once: its ports are set up (those a
  // recorder reads are the null sink's monitor ports).
  auto portsOfDevice = [&] {
    std::size_t ports = 0;
    for (const auto& [id, port] : core_->graph.ports) ports += port.node == built.nodeId;
    return ports;
  };
  bool up = WaitLocked(
      [&] {
        return built.error || built.removed ||
               (built.nodeId != SPA_ID_INVALID && portsOfDevice() == 2 * built.channels);
      },
      NextDeadline(), &error);
  if (!up) {
    std::string seen = built.nodeId == SPA_ID_INVALID
                           ? "never bound"
                           : "node " + std::to_string(built.nodeId) + " with " +
                                 std::to_string(portsOfDevice()) + " ports";
    return fail("the device node did not come up (" + seen + "): " + error);
  }
  if (built.error) return fail("PipeWire refused the device node: " + *built.error);
  if (built.removed) return fail("the device node was removed as it was made");

  if (mic && !FeedMicrophoneLocked(built, mic))
    return fail("the microphone " + *request.microphoneUid + " has no ports");
  built.tapVolume = 0;  // set with the tap's links
  built.tap = tapId;
  ObjectId id = ids_.Next();
  devices_[id] = std::move(device);
  tap->device = id;
  UpdateTapLinksLocked(*tap);
  if (!SyncLocked(&error)) return {Status::Failed(error), 0};
  return {Status::Ok(), id};
}

bool PipeWireSystem::FeedMicrophoneLocked(Device& device, std::uint32_t mic) {
  const Graph& graph = core_->graph;
  std::vector<pw_proxy*> links;
  if (mic != 0) {
    std::uint32_t micInput = 0;
    for (std::uint32_t port : graph.PortsOf(device.nodeId, false))
      if (graph.ports.at(port).channel == PositionOf(2, 0)) micInput = port;
    std::vector<std::uint32_t> micPorts = graph.PortsOf(mic, true);
    if (micPorts.empty() || micInput == 0) return false;
    for (std::uint32_t port : micPorts)
      if (pw_proxy* link = LinkLocked(mic, port, device.nodeId, micInput)) links.push_back(link);
    // The ports linked into the channel are summed; its volume makes that their mean.
    const float volume = 1.0f / static_cast<float>(micPorts.size());
    if (volume != device.micVolume) {
      device.micVolume = volume;
      SetChannelVolumesLocked(device);
    }
  }
  // The old microphone's links go only now: the server takes the requests in order, so the
  // new microphone is linked before the old one is cut off and the channel does not drop out
  // in between. A link whose microphone went away is gone from the server already; its proxy
  // is freed here.
  for (pw_proxy* link : device.micLinks) pw_proxy_destroy(link);
  device.micLinks = std::move(links);
  return true;
}

Status PipeWireSystem::ChangeMicrophone(ObjectId deviceId,
                                        const std::optional<std::string>& microphoneUid) {
  Lock lock(loop_);
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return Status::Failed("no such device");
  Device& device = *found->second;
  if (!SameServerLocked(device.generation))
    return Status::Failed("the device " + device.uid + " was built on a server that is gone");
  if (device.removed || device.nodeId == SPA_ID_INVALID)
    return Status::Failed("the device node " + device.uid + " was removed from PipeWire");
  if (device.channels != 2)
    return Status::Failed("the device " + device.uid + " has no microphone channel");
  std::uint32_t mic = 0;
  if (microphoneUid) {
    mic = core_->graph.NodeNamed(*microphoneUid);
    if (mic == 0) return Status::Failed("the microphone " + *microphoneUid + " is gone");
  }
  if (!FeedMicrophoneLocked(device, mic))
    return Status::Failed("the microphone " + *microphoneUid + " has no ports");
  std::string error;
  if (!SyncLocked(&error)) return Status::Failed(error);
  return Status{true, "ok", false};
}

DeviceFormat PipeWireSystem::AggregateFormat(ObjectId device) {
  Lock lock(loop_);
  DeviceFormat format;
  auto found = devices_.find(device);
  if (found == devices_.end() || !SameServerLocked(found->second->generation) ||
      found->second->removed) {
    format.rateStatus = format.layoutStatus = Status::Failed("no such device");
    return format;
  }
  format.sampleRate = kRate;
  // The microphone's channel, then the tap's one.
  format.channelsPerBuffer.assign(found->second->channels, 1);
  return format;
}

void PipeWireSystem::EndRecordersLocked(const Device& device) {
  const Graph& graph = core_->graph;
  std::set<std::uint32_t> recorders;
  for (const auto& [id, link] : graph.links) {
    if (link.outputNode != device.nodeId) continue;
    auto node = graph.nodes.find(link.inputNode);
    if (node != graph.nodes.end() &&
        Graph::Text(node->second.props, PW_KEY_MEDIA_CLASS).value_or("").rfind("Stream/Input", 0) == 0)
      recorders.insert(link.inputNode);
  }
  // And those waiting to be linked to it, which the session manager would link elsewhere.
  for (const auto& [id, since] : device.unlinkedSince) recorders.insert(id);
  for (std::uint32_t recorder : recorders) pw_registry_destroy(core_->registry, recorder);
}

void PipeWireSystem::DropDeviceLocked(Device& device) {
  if (auto tap = taps_.find(device.tap); tap != taps_.end()) {
    for (auto& [port, link] : tap->second->links) pw_proxy_destroy(link);
    tap->second->links.clear();
    tap->second->device = 0;
  }
  for (pw_proxy* link : device.micLinks) pw_proxy_destroy(link);
  device.micLinks.clear();
  for (auto& [recorder, links] : device.recorderLinks)
    for (auto& [port, link] : links) pw_proxy_destroy(link);
  device.recorderLinks.clear();
  device.unlinkedSince.clear();
  device.configuredRecorders.clear();
  if (device.node) {
    spa_hook_remove(&device.listener);
    pw_proxy_destroy(device.node);  // made without linger: the server removes the node
    device.node = nullptr;
  }
}

Status PipeWireSystem::DestroyAggregate(ObjectId deviceId) {
  Lock lock(loop_);
  if (auto found = devices_.find(deviceId); found != devices_.end()) {
    std::unique_ptr<Device> device = std::move(found->second);
    devices_.erase(found);
    if (!SameServerLocked(device->generation)) {
      DropDeviceLocked(*device);
      return Status{true, kServerGone, false};
    }
    std::string error;
    // Recorders still open on the device are ended first: once it goes, the session manager
    // would move them to another input, and a host would go on "recording" the microphone.
    if (device->nodeId != SPA_ID_INVALID && !device->removed) {
      EndRecordersLocked(*device);
      if (!SyncLocked(&error)) {
        DropDeviceLocked(*device);
        return Status::Failed(error);
      }
    }
    const std::uint32_t node = device->nodeId;
    DropDeviceLocked(*device);
    // Gone from the registry before this returns: the next device may take its name at once.
    if (!WaitLocked([&] { return !core_->graph.nodes.count(node); }, NextDeadline(), &error))
      return Status::Failed("removing the device node: " + error);
    return Status{true, "ok", false};
  }
  if (auto found = leftovers_.find(deviceId); found != leftovers_.end()) {
    std::uint32_t node = found->second;
    leftovers_.erase(found);
    std::string error;
    if (!EnsureConnectedLocked(&error)) return Status::Failed(error);
    pw_registry_destroy(core_->registry, node);
    if (!WaitLocked([&] { return !core_->graph.nodes.count(node); }, NextDeadline(), &error))
      return Status::Failed("removing node " + std::to_string(node) + ": " + error);
    return Status{true, "ok", false};
  }
  if (auto found = foreignNodes_.find(deviceId); found != foreignNodes_.end())
    return Status::Failed("the node " + found->second + " was not built by this helper");
  return Status::Failed("no such device");
}

DeviceList PipeWireSystem::DevicesWithUid(const std::string& uid) {
  Lock lock(loop_);
  DeviceList result;
  std::string error;
  if (!EnsureConnectedLocked(&error) || !SyncLocked(&error)) {
    result.status = Status::Failed(error);
    return result;
  }
  std::set<std::uint32_t> own;
  for (const auto& [id, device] : devices_)
    if (SameServerLocked(device->generation)) own.insert(device->nodeId);
  for (const auto& [id, node] : core_->graph.nodes) {
    if (own.count(id)) continue;
    const bool marked = Graph::Text(node.props, kMarkKey) == uid;
    if (!marked && Graph::Text(node.props, PW_KEY_NODE_NAME) != uid) continue;
    ObjectId object = NodeObjectLocked(id);
    if (marked)
      leftovers_[object] = id;
    else
      foreignNodes_[object] = uid;
    result.devices.push_back(object);
  }
  return result;
}

void PipeWireSystem::EndCallsBy(std::chrono::steady_clock::time_point deadline) {
  Lock lock(loop_);
  // Only the first cut gives up the wait in progress: a later one (the parent closed the
  // output as well as sending SIGTERM, say) would otherwise break off the ending's own rounds.
  if (!cutoff_) ++cuts_;
  cutoff_ = cutoff_ ? std::min(*cutoff_, deadline) : deadline;
  Signal();
}

Status PipeWireSystem::CheckCapture(ObjectId tap, ObjectId device) {
  Lock lock(loop_);
  auto built = devices_.find(device);
  if (built == devices_.end() || !taps_.count(tap)) return Status::Failed("the capture is not known");
  if (!core_ || core_->lost)
    return Status::Failed("the connection to PipeWire was lost: " +
                          (core_ ? core_->lostWhy : std::string("not connected")));
  if (!SameServerLocked(built->second->generation)) return Status::Failed("PipeWire restarted");
  if (built->second->removed || !core_->graph.nodes.count(built->second->nodeId))
    return Status::Failed("the device node " + built->second->uid + " was removed from PipeWire");
  return Status::Ok();
}

std::string PipeWireSystem::TapCreateFailed(const Status& status) const {
  return "building the tap failed: " + status.detail;
}

std::string PipeWireSystem::TapUidUnreadable() const {
  return "the new tap has no name the device could record it by";
}

std::string PipeWireSystem::DeviceUidTaken(const Status& status, const std::string& uid) const {
  return "PipeWire already has a node named " + uid +
         " that is not this helper's, or that the sweep could not remove (" + status.detail + ")";
}

std::string PipeWireSystem::DeviceCreateFailed(const Status& status) const {
  return "building the virtual input device failed: " + status.detail;
}

std::string PipeWireSystem::Removal(const std::string& what, ObjectId id,
                                    const Status& status) const {
  const std::string thing = what == "tap" ? "the tap's links (tap " + std::to_string(id) + ")"
                                          : "the virtual input device's node (device " +
                                                std::to_string(id) + ")";
  if (status.ok) return "removed " + thing;
  return "removing " + thing + " failed: " + status.detail;
}

std::string PipeWireSystem::SweepRemoval(ObjectId device, const std::string& uid,
                                         const Status& status) const {
  const std::string thing =
      "the node of a device left with uid " + uid + " (device " + std::to_string(device) + ")";
  if (status.ok) return "sweep: removed " + thing;
  return "sweep: removing " + thing + " failed: " + status.detail;
}

}  // namespace audiotap::pipewire

#pragma GCC diagnostic pop
