#include "pulse/sound_server_system.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/utf8.h>
#include <pulse/xmalloc.h>

#include "log.h"
#include "pulse/relay.h"

namespace audiotap::pulse {
namespace {

// The property (and module-argument text) that marks what the helper builds for a device UID.
constexpr const char* kMarkKey = "quillbeam.audiotap.device";
constexpr const char* kTapUidPrefix = "quillbeam-tap-";
// The most playback streams of one application a tap records. Each is a monitor stream the
// server feeds every 5 ms: a few hundred keep a PulseAudio server busy past real time (its polls
// answered in seconds), and a thousand end it. Applications play from a handful; one with more
// is heard through its first (oldest) streams.
constexpr std::size_t kMaxTappedStreams = 64;

// A server's text, made valid UTF-8 (a client may send any bytes).
std::optional<std::string> CleanText(const char* raw) {
  if (!raw) return std::nullopt;
  char* clean = pa_utf8_filter(raw);
  if (!clean) return std::nullopt;
  std::string text(clean);
  pa_xfree(clean);
  return text;
}

// A device name as it goes inside the quoted module arguments. Quotes and backslashes would
// end the quoting and turn the rest of the name into arguments of their own, so they are left
// out, and so are control characters.
std::string DescriptionArgument(const std::string& name) {
  std::string text;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) continue;
    text.push_back(c);
  }
  return text;
}

std::optional<std::string> PropertyText(const pa_proplist* props, const char* key) {
  return CleanText(props ? pa_proplist_gets(props, key) : nullptr);
}

// The shared state of one round of list queries; every callback of the round writes here.
struct Round {
  explicit Round(Connection* owner) : connection(owner) {}
  Connection* connection;
  int open = 0;  // queries whose last answer has not arrived
  bool failed = false;
  std::string error;

  void Finish(int eol, pa_context* context) {
    if (eol < 0) {
      failed = true;
      error = pa_strerror(pa_context_errno(context));
    }
    --open;
    connection->Wake();
  }
  bool Done() const { return open == 0; }
};

// A playback stream as a tap records it: in its own layout, so that the server remixes nothing.
struct StreamRecord {
  std::uint32_t index;
  std::uint32_t client;
  std::uint32_t channels;
  pa_channel_map map;
  std::uint32_t sink;
};

struct SnapshotRound : Round {
  using Round::Round;
  ServerSnapshot snapshot;
  std::vector<StreamRecord> streams;
};

void OnClient(pa_context* context, const pa_client_info* info, int eol, void* userdata) {
  auto* round = static_cast<SnapshotRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  round->snapshot.clients.push_back(
      {info->index, pid ? std::optional<std::string>(pid) : std::nullopt,
       PropertyText(info->proplist, PA_PROP_APPLICATION_ID),
       PropertyText(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
}

void OnSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* round = static_cast<SnapshotRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->snapshot.playback.push_back({info->client, info->corked != 0});
  round->streams.push_back(
      {info->index, info->client, info->sample_spec.channels, info->channel_map, info->sink});
}

struct SourceRecord {
  std::uint32_t index;
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec sampleFormat;
  pa_channel_map map;
  bool isMonitor;
  std::uint32_t ownerModule;
};

struct SinkRecord {
  std::string name;
  std::uint32_t channels;
  pa_channel_map map;
};

struct ModuleRecord {
  std::uint32_t index;
  std::string name;
  std::string argument;
};

struct SourceRound : Round {
  using Round::Round;
  std::vector<SourceRecord> sources;
  std::vector<SinkRecord> sinks;
  std::vector<ModuleRecord> modules;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recorders;  // (source output, source)
  std::optional<std::string> defaultSource;
  std::optional<std::string> defaultSink;
  std::string serverName;
};

void OnSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->sources.push_back({info->index, info->name ? info->name : "",
                            CleanText(info->description), info->sample_spec, info->channel_map,
                            info->monitor_of_sink != PA_INVALID_INDEX, info->owner_module});
}

void OnSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->sinks.push_back({info->name ? info->name : "", info->sample_spec.channels, info->channel_map});
}

void OnSourceOutput(pa_context* context, const pa_source_output_info* info, int eol,
                    void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->recorders.emplace_back(info->index, info->source);
}

void OnModule(pa_context* context, const pa_module_info* info, int eol, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->modules.push_back(
      {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
}

struct ModuleRound : Round {
  using Round::Round;
  std::uint32_t index = PA_INVALID_INDEX;
  bool success = false;
};

void OnModuleLoaded(pa_context* context, std::uint32_t index, void* userdata) {
  auto* round = static_cast<ModuleRound*>(userdata);
  round->index = index;
  round->success = index != PA_INVALID_INDEX;
  if (!round->success) round->error = pa_strerror(pa_context_errno(context));
  --round->open;
  round->connection->Wake();
}

void OnSuccess(pa_context* context, int success, void* userdata) {
  auto* round = static_cast<ModuleRound*>(userdata);
  round->success = success != 0;
  if (!round->success) round->error = pa_strerror(pa_context_errno(context));
  --round->open;
  round->connection->Wake();
}

// Whether a module's arguments carry the mark of exactly `uid` (not of a UID it begins).
bool MarkedWith(const std::string& argument, const std::string& uid) {
  const std::string mark = std::string(kMarkKey) + "=" + uid;
  for (std::size_t at = argument.find(mark); at != std::string::npos;
       at = argument.find(mark, at + 1)) {
    std::size_t end = at + mark.size();
    if (end == argument.size() || argument[end] == '"' || argument[end] == '\'' ||
        argument[end] == ' ')
      return true;
  }
  return false;
}

// A source or sink name as a module argument: bare when it holds only characters the
// argument parser takes as part of a word, else quoted; nothing when it cannot be quoted.
std::optional<std::string> NameArgument(const std::string& name) {
  if (name.empty()) return std::nullopt;
  bool bare = true;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (!std::isalnum(byte) && c != '.' && c != '_' && c != '-' && c != ':' && c != '@') bare = false;
  }
  return bare ? name : "\"" + name + "\"";
}

// The server mixes a source down to mono as the mean of its channels (PipeWire once told to
// normalise), except channels without a position (aux): PulseAudio drops those, PipeWire
// weighs them its own way. Such a microphone is relayed and mixed down by the helper.
bool ServerMixesDown(const pa_channel_map& map) {
  for (std::uint8_t c = 0; c < map.channels; ++c)
    if (map.map[c] >= PA_CHANNEL_POSITION_AUX0 && map.map[c] <= PA_CHANNEL_POSITION_AUX31)
      return false;
  return true;
}

// The end-to-end latency a loopback into the device aims at (PulseAudio adapts its rate to keep
// it). Small, so that the lag behind the sound stays within a few tens of milliseconds, and so
// that the mix sink runs in small blocks from the start: a null sink nobody asks for less
// renders two seconds ahead, which a recorder opened then hears as two seconds of dead air.
constexpr int kLoopbackLatencyMs = 20;

// A loopback of `source` into the port `sink`, mixed down to mono on the way (the mean of the
// source's channels) and never moved: should either end go, the loopback ends with it rather
// than feed the default sink or record the default source.
std::string LoopbackArguments(const std::string& source, const std::string& sink,
                              const std::string& mark) {
  return "source=" + source + " sink=" + sink +
         " channels=1 channel_map=mono latency_msec=" + std::to_string(kLoopbackLatencyMs) +
         " source_dont_move=true sink_dont_move=true" +
         " source_output_properties=\"channelmix.normalize=true media.name='QuillBeam loopback' " +
         mark + "\" sink_input_properties=\"media.name='QuillBeam loopback' " + mark + "\"";
}

std::string ChannelMapText(const pa_channel_map& map) {
  char text[PA_CHANNEL_MAP_SNPRINT_MAX];
  pa_channel_map_snprint(text, sizeof text, &map);
  return text;
}

void OnServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (info && info->default_source_name) round->defaultSource = info->default_source_name;
  if (info && info->default_sink_name) round->defaultSink = info->default_sink_name;
  if (info && info->server_name) round->serverName = info->server_name;
  round->Finish(info ? 1 : -1, context);
}

// Counts one sent query of a round; false when libpulse could not send it.
bool Issue(Round& round, pa_operation* op, std::vector<pa_operation*>& pending,
           pa_context* context) {
  if (!op) {
    round.failed = true;
    round.error = pa_strerror(pa_context_errno(context));
    return false;
  }
  ++round.open;
  pending.push_back(op);
  return true;
}

// Runs the round whose queries are in `pending` to its end; the failure text when it failed.
std::optional<std::string> Await(Connection& connection, Round& round,
                                 std::vector<pa_operation*>& pending,
                                 Connection::Deadline deadline) {
  if (round.failed) {  // a query could not be sent: the others' answers are of no use
    for (pa_operation* op : pending) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pending.clear();
    return "the sound server refused a query: " + round.error;
  }
  std::string error;
  if (!connection.WaitLocked([&] { return round.Done(); }, pending, deadline, &error))
    return error;
  if (round.failed) return "the sound server refused a query: " + round.error;
  return std::nullopt;
}

// The modules marked with `uid` that are not among `own`, latest first, so that a source goes
// before the sink it stands on.
std::vector<std::uint32_t> Leftovers(const std::vector<ModuleRecord>& modules,
                                     const std::string& uid, const std::set<std::uint32_t>& own) {
  std::vector<std::uint32_t> marked;
  for (const ModuleRecord& module : modules)
    if (MarkedWith(module.argument, uid) && !own.count(module.index)) marked.push_back(module.index);
  std::sort(marked.rbegin(), marked.rend());
  return marked;
}

}  // namespace

// A tap: for one application, the process whose streams it follows and the relay of what it
// records; for the whole system, the monitor source the server routes into the device.
struct SoundServerSystem::Tap {
  std::uint64_t generation = 0;
  ObjectId process = 0;                // 0: the whole system
  std::optional<std::string> monitor;  // the whole system: the default sink's monitor
  std::unique_ptr<Relay> relay;        // idle while the server routes the tap
  std::size_t leftOut = 0;             // streams of the process beyond kMaxTappedStreams
};

struct SoundServerSystem::Aggregate {
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> modules;  // in load order: unloaded from the back
  std::unique_ptr<Relay> microphone;   // a microphone the server cannot mix down, relayed
  ObjectId tap = 0;
  std::string uid;
  std::uint32_t micChannels = 0;
  pa_channel_map map;                         // the mix sink's layout
  std::optional<std::uint32_t> tapPort;       // the remap sink feeding the tap's channel
  std::optional<std::uint32_t> tapLoopback;   // the loopback of a routed tap into that port
  std::optional<std::uint32_t> micPort;       // the remap sink feeding the microphone's channel
  std::optional<std::uint32_t> micLoopback;   // the loopback of the microphone into that port
  std::optional<std::string> micSource;       // the source feeding that channel; none: silent
  std::string name;                           // the device's name, for its relay's streams
  std::string followFailure;                  // the last failure to follow the default sink
  std::set<std::uint32_t> recorders;          // streams recording the device while not the default
  std::string description;                    // as it goes inside module arguments
  bool pipeWire = false;                      // the server is pipewire-pulse
};

struct SoundServerSystem::DesktopRead {
  explicit DesktopRead(Connection* connection) : round(connection) {}
  SourceRound round;
};

SoundServerSystem::SoundServerSystem(Options options)
    : timeout_(options.timeout), connection_("QuillBeam audio tap", std::move(options.server)) {}

Connection::Deadline SoundServerSystem::NextDeadline() const {
  return std::chrono::steady_clock::now() + timeout_;
}

AudioSystem::Support SoundServerSystem::CheckSupport() {
  Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error)) return {false, error};
  return {true, ""};
}

ProcessList SoundServerSystem::ReadProcessesLocked() {
  ProcessList result;
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error)) {
    result.status = Status::Failed(error);
    return result;
  }
  pa_context* context = connection_.ContextLocked();
  SnapshotRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_client_info_list(context, OnClient, &round), pending, context) &&
      Issue(round, pa_context_get_sink_input_info_list(context, OnSinkInput, &round), pending,
            context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    result.status = Status::Failed(*failure);
    return result;
  }
  result.processes = processes_.Update(round.snapshot, connection_.OwnClientIndexLocked());

  // Taps of one application take up every playback stream its process has now, and let go
  // of those that ended.
  for (auto& [id, tap] : taps_) {
    if (tap->process == 0 || !SameServerLocked(tap->generation)) continue;
    std::map<std::uint64_t, const StreamRecord*> wanted;
    for (const StreamRecord& stream : round.streams)
      if (processes_.ObjectOfClient(stream.client) == tap->process) wanted[stream.index] = &stream;
    std::vector<std::uint64_t> live = tap->relay->LiveInputs();
    const std::set<std::uint64_t> kept(live.begin(), live.end());
    std::size_t taken = 0;
    for (std::uint64_t stream : live) {
      if (wanted.count(stream)) ++taken;
      else tap->relay->RemoveInput(stream);
    }
    // A sink is made to render anew for the first of its streams taken up at once: each
    // restart is two round trips and a suspend of the whole sink, and once it renders in
    // short blocks the monitor streams that join it later get their sound anyway.
    std::set<std::uint32_t> restarted;
    std::size_t leftOut = 0;
    for (const auto& [index, stream] : wanted) {
      if (kept.count(index)) continue;
      if (taken >= kMaxTappedStreams) {
        ++leftOut;
        continue;
      }
      if (tap->relay->AddInput(index, "", stream->index, stream->channels, stream->map,
                               restarted.insert(stream->sink).second ? stream->sink : PA_INVALID_INDEX))
        ++taken;
    }
    if (leftOut != tap->leftOut && leftOut > 0)
      Log("the tap of process object " + std::to_string(tap->process) + " records " +
          std::to_string(kMaxTappedStreams) + " of its " + std::to_string(wanted.size()) +
          " playback streams; the sound server would not keep up with more");
    tap->leftOut = leftOut;
  }
  return result;
}

ProcessList SoundServerSystem::ListProcesses() {
  Connection::Lock lock(connection_);
  return ReadProcessesLocked();
}

TapResult SoundServerSystem::ProcessForPid(std::int32_t pid) {
  Connection::Lock lock(connection_);
  ProcessList read = ReadProcessesLocked();
  if (!read.status.ok) return {read.status, 0};
  return {Status::Ok(), processes_.ObjectForPid(pid)};
}

InputDeviceInfo SoundServerSystem::DefaultInputDevice() {
  Connection::Lock lock(connection_);
  InputDeviceInfo result;
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error)) {
    result.status = Status::Failed(error);
    return result;
  }
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_server_info(context, OnServerInfo, &round), pending, context) &&
      Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    result.status = Status::Failed(*failure);
    return result;
  }
  // A read that finds no microphone still says why, for the log.
  result.status.detail = "the server has no default source";
  if (!round.defaultSource) return result;
  for (const SourceRecord& source : round.sources) {
    if (source.name != *round.defaultSource) continue;
    if (source.isMonitor) {  // what a sink plays is no microphone
      result.status.detail = "the default source " + source.name + " is a sink's monitor";
      return result;
    }
    for (const auto& [id, aggregate] : aggregates_)
      if (aggregate->uid == source.name) {  // the device would record itself
        result.status.detail = "the default source " + source.name + " is the helper's device";
        return result;
      }
    result.status.detail = "";
    result.device = devices_.ObjectFor(source.index, source.name);
    result.uid = source.name;
    result.name = source.description;
    result.inputChannels = 1;  // mixed down to one channel of the device
    return result;
  }
  result.status.detail = "the default source " + *round.defaultSource + " does not exist";
  return result;
}

SoundServerSystem::~SoundServerSystem() {
  Connection::Lock lock(connection_);
  aggregates_.clear();
  taps_.clear();
}

bool SoundServerSystem::SameServerLocked(std::uint64_t generation) const {
  return connection_.ConnectedLocked() && connection_.GenerationLocked() == generation;
}

std::optional<std::uint32_t> SoundServerSystem::LoadModuleLocked(const std::string& name,
                                                                 const std::string& args,
                                                                 std::string* error) {
  pa_context* context = connection_.ContextLocked();
  ModuleRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round,
        pa_context_load_module(context, name.c_str(), args.c_str(), OnModuleLoaded, &round),
        pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    *error = "loading " + name + ": " + *failure;
    return std::nullopt;
  }
  if (!round.success) {
    *error = "the sound server refused to load " + name + ": " + round.error;
    return std::nullopt;
  }
  return round.index;
}

Status SoundServerSystem::UnloadModuleLocked(std::uint32_t module) {
  pa_context* context = connection_.ContextLocked();
  ModuleRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_unload_module(context, module, OnSuccess, &round), pending,
        context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline()))
    return Status::Failed("unloading module " + std::to_string(module) + ": " + *failure);
  if (!round.success)
    return Status::Failed("unloading module " + std::to_string(module) + ": " + round.error);
  return Status{true, "unloaded module " + std::to_string(module), false};
}

bool SoundServerSystem::ModuleLoadedLocked(std::uint32_t module) {
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_module_info(context, module, OnModule, &round), pending, context);
  // The server answers an index it does not know with an error.
  return !Await(connection_, round, pending, NextDeadline()) && !round.modules.empty();
}

bool SoundServerSystem::WaitForSourceLocked(const std::string& name, std::string* error) {
  const Connection::Deadline deadline = NextDeadline();
  for (;;) {
    pa_context* context = connection_.ContextLocked();
    SourceRound round(&connection_);
    std::vector<pa_operation*> pending;
    Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
    if (std::optional<std::string> failure = Await(connection_, round, pending, deadline)) {
      *error = *failure;
      return false;
    }
    for (const SourceRecord& source : round.sources)
      if (source.name == name) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the source " + name + " never appeared";
      return false;
    }
    // A short pause that keeps libpulse's loop running.
    std::string ignored;
    std::vector<pa_operation*> none;
    connection_.WaitLocked([] { return false; }, none,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                           &ignored);
  }
}

Status SoundServerSystem::FeedTapLocked(Tap& tap, const TapRequest& request) {
  tap.relay->RemoveAllInputs();
  tap.process = 0;
  tap.monitor.reset();
  Status fed = SelectTapInputLocked(tap, request);
  if (!fed.ok) return fed;
  // A re-tap of a built device routes the new input into its tap channel at once.
  if (Aggregate* aggregate = AggregateOfLocked(tap)) return RouteTapLocked(tap, *aggregate);
  return fed;
}

Status SoundServerSystem::SelectTapInputLocked(Tap& tap, const TapRequest& request) {
  if (request.global) {
    // The default sink's monitor: what every process plays, and never the helper, which
    // plays only into its own sink. Named, since pipewire-pulse does not resolve
    // "@DEFAULT_MONITOR@" for a record stream.
    pa_context* context = connection_.ContextLocked();
    DesktopRead read(&connection_);
    SourceRound& round = read.round;
    std::vector<pa_operation*> pending;
    Issue(round, pa_context_get_server_info(context, OnServerInfo, &round), pending, context) &&
        Issue(round, pa_context_get_sink_info_list(context, OnSink, &round), pending, context);
    if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline()))
      return Status::Failed(*failure);
    return SelectDefaultMonitor(tap, read);
  }
  if (request.processes.size() != 1) return Status::Failed("a tap takes one process");
  if (!processes_.PidOf(request.processes[0]))
    return Status::Failed("process object " + std::to_string(request.processes[0]) +
                          " is no longer connected to the sound server");
  tap.process = request.processes[0];
  // Takes up the process's playback streams at once.
  return ReadProcessesLocked().status;
}

Status SoundServerSystem::SelectDefaultMonitor(Tap& tap, const DesktopRead& read) {
  const SourceRound& round = read.round;
  if (!round.defaultSink) return Status::Failed("the sound server has no default sink");
  const SinkRecord* sink = nullptr;
  for (const SinkRecord& candidate : round.sinks)
    if (candidate.name == *round.defaultSink) sink = &candidate;
  if (!sink) return Status::Failed("the default sink " + *round.defaultSink + " does not exist");
  tap.monitor = sink->name + ".monitor";
  return Status::Ok();
}

SoundServerSystem::Aggregate* SoundServerSystem::AggregateOfLocked(const Tap& tap) {
  for (auto& [id, aggregate] : aggregates_) {
    auto found = taps_.find(aggregate->tap);
    if (found != taps_.end() && found->second.get() == &tap) return aggregate.get();
  }
  return nullptr;
}

std::string SoundServerSystem::Mark(const std::string& uid) {
  return std::string(kMarkKey) + "=" + uid;
}

Status SoundServerSystem::RouteTapLocked(Tap& tap, Aggregate& aggregate) {
  const std::string mix = aggregate.uid + ".mix";
  const std::uint32_t channel = aggregate.micChannels;
  if (!tap.monitor) {
    if (!tap.relay->AttachOutput(mix, aggregate.map.channels, aggregate.map, channel))
      return Status::Failed("could not relay the tap: " + connection_.LastErrorLocked());
    // The earlier target goes only now, so the mix sink is never left without a stream that
    // keeps its blocks short.
    if (std::optional<std::uint32_t> earlier = std::exchange(aggregate.tapLoopback, std::nullopt))
      DropLoopbackLocked(aggregate, *earlier);
  } else {
    tap.relay->DetachOutput();
    if (Status looped = LoopTapMonitorLocked(tap, aggregate); !looped.ok) return looped;
  }
  RestartMixClockLocked(tap, aggregate);
  return Status::Ok();
}

Status SoundServerSystem::LoopTapMonitorLocked(const Tap& tap, Aggregate& aggregate) {
  std::optional<std::string> source = NameArgument(*tap.monitor);
  if (!source)
    return Status::Failed("the monitor " + *tap.monitor + " cannot be named to a loopback");
  std::string error;
  std::optional<std::uint32_t> loopback =
      LoopIntoPortLocked(aggregate, aggregate.tapPort, "tap", aggregate.micChannels, *source, &error);
  if (!loopback) return Status::Failed(error);
  // The earlier monitor's loopback goes only now: the tap channel never misses a block, and the
  // mix sink is never left without a stream that keeps its blocks short.
  if (std::optional<std::uint32_t> earlier = std::exchange(aggregate.tapLoopback, loopback))
    DropLoopbackLocked(aggregate, *earlier);
  return Status::Ok();
}

Status SoundServerSystem::FeedMicrophoneLocked(Aggregate& aggregate,
                                               const std::optional<std::string>& microphoneUid) {
  std::optional<std::uint32_t> earlierLoopback = aggregate.micLoopback;
  std::unique_ptr<Relay> earlierRelay;
  if (microphoneUid) {
    pa_context* context = connection_.ContextLocked();
    SourceRound round(&connection_);
    std::vector<pa_operation*> pending;
    Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
    if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline()))
      return Status::Failed(*failure);
    const SourceRecord* mic = nullptr;
    for (const SourceRecord& source : round.sources)
      if (source.name == *microphoneUid && !source.isMonitor) mic = &source;
    if (!mic) return Status::Failed("the microphone " + *microphoneUid + " is gone");

    // The server mixes the microphone down and adapts its clock to the device's, unless only
    // the helper can mix it down.
    std::optional<std::string> argument = NameArgument(mic->name);
    std::string error;
    if (argument && ServerMixesDown(mic->map)) {
      std::optional<std::uint32_t> loopback =
          LoopIntoPortLocked(aggregate, aggregate.micPort, "mic", 0, *argument, &error);
      if (!loopback) return Status::Failed(error);
      aggregate.micLoopback = loopback;
      earlierRelay = std::move(aggregate.microphone);
    } else {
      auto relay = std::make_unique<Relay>(context, aggregate.name + " microphone");
      if (!relay->AddInput(0, mic->name, PA_INVALID_INDEX, mic->sampleFormat.channels, mic->map) ||
          !relay->AttachOutput(aggregate.uid + ".mix", aggregate.map.channels, aggregate.map, 0))
        return Status::Failed("could not relay the microphone: " + connection_.LastErrorLocked());
      earlierRelay = std::exchange(aggregate.microphone, std::move(relay));
      aggregate.micLoopback.reset();
    }
  } else {
    earlierRelay = std::move(aggregate.microphone);
    aggregate.micLoopback.reset();
  }
  aggregate.micSource = microphoneUid;
  // What fed the channel before goes only now, so a switch leaves no gap. Without a microphone
  // the port stays, and the channel silent, where it is.
  earlierRelay.reset();
  if (earlierLoopback && earlierLoopback != aggregate.micLoopback)
    DropLoopbackLocked(aggregate, *earlierLoopback);
  return Status::Ok();
}

void SoundServerSystem::DropLoopbackLocked(Aggregate& aggregate, std::uint32_t module) {
  if (auto at = std::find(aggregate.modules.begin(), aggregate.modules.end(), module);
      at != aggregate.modules.end())
    aggregate.modules.erase(at);
  // A loopback that ended by itself (its source or sink went, and it was never to be moved)
  // left its index free, and pipewire-pulse gives a free index to the next module: perhaps one
  // the device holds now, perhaps another program's. Only the loopback itself is unloaded.
  if (std::find(aggregate.modules.begin(), aggregate.modules.end(), module) != aggregate.modules.end())
    return;
  if (IsLoopbackOfLocked(module, aggregate.uid)) UnloadModuleLocked(module);
}

bool SoundServerSystem::IsLoopbackOfLocked(std::uint32_t module, const std::string& uid) {
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_module_info(context, module, OnModule, &round), pending, context);
  // The server answers an index it does not know with an error.
  if (Await(connection_, round, pending, NextDeadline()) || round.modules.empty()) return false;
  return round.modules.front().name == "module-loopback" &&
         MarkedWith(round.modules.front().argument, uid);
}

bool SoundServerSystem::ForgetEndedLoopbacksLocked(Aggregate& aggregate) {
  if (!aggregate.micLoopback && !aggregate.tapLoopback) return true;
  pa_context* context = connection_.ContextLocked();
  DesktopRead read(&connection_);
  std::vector<pa_operation*> pending;
  Issue(read.round, pa_context_get_module_info_list(context, OnModule, &read.round), pending, context);
  if (Await(connection_, read.round, pending, NextDeadline())) return false;
  ForgetEndedLoopbacksLocked(aggregate, read);
  return true;
}

void SoundServerSystem::ForgetEndedLoopbacksLocked(Aggregate& aggregate, const DesktopRead& read) {
  const SourceRound& round = read.round;
  struct Loopback {
    std::optional<std::uint32_t>* module;
    const char* port;
  };
  for (const Loopback& loopback : {Loopback{&aggregate.micLoopback, "microphone"},
                                   Loopback{&aggregate.tapLoopback, "tap"}}) {
    if (!*loopback.module) continue;
    const std::uint32_t index = **loopback.module;
    const bool loaded = std::any_of(round.modules.begin(), round.modules.end(), [&](const ModuleRecord& m) {
      return m.index == index && m.name == "module-loopback" && MarkedWith(m.argument, aggregate.uid);
    });
    if (loaded) continue;
    Log("the loopback into the " + std::string(loopback.port) + " port of " + aggregate.uid +
        " (module " + std::to_string(index) + ") ended with its source or sink");
    if (auto at = std::find(aggregate.modules.begin(), aggregate.modules.end(), index);
        at != aggregate.modules.end())
      aggregate.modules.erase(at);
    loopback.module->reset();
  }
}

bool SoundServerSystem::ReadDesktopLocked(DesktopRead& read) {
  pa_context* context = connection_.ContextLocked();
  SourceRound& round = read.round;
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_module_info_list(context, OnModule, &round), pending, context) &&
      Issue(round, pa_context_get_server_info(context, OnServerInfo, &round), pending, context) &&
      Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context) &&
      Issue(round, pa_context_get_source_output_info_list(context, OnSourceOutput, &round),
            pending, context) &&
      Issue(round, pa_context_get_sink_info_list(context, OnSink, &round), pending, context);
  return !Await(connection_, round, pending, NextDeadline());
}

void SoundServerSystem::FollowDesktopLocked(Tap& tap, Aggregate& aggregate) {
  DesktopRead read(&connection_);
  if (!ReadDesktopLocked(read)) return;  // a server that does not answer now
  ForgetEndedLoopbacksLocked(aggregate, read);
  KeepDeviceOffDefaultSourceLocked(aggregate, read);
  // The microphone came back under its name (a headset plugged in again) before the capture
  // saw it gone: it is still the one to record. Until then a failed feed is no news.
  if (aggregate.microphone && aggregate.microphone->LiveInputs().empty()) aggregate.microphone.reset();
  if (aggregate.micSource && !aggregate.micLoopback && !aggregate.microphone &&
      FeedMicrophoneLocked(aggregate, aggregate.micSource).ok)
    Log("the microphone " + *aggregate.micSource + " is back: it feeds the microphone channel of " +
        aggregate.uid + " again");

  if (!tap.monitor) return;
  const std::string earlier = *tap.monitor;
  Status followed = SelectDefaultMonitor(tap, read);
  // The server may fall back to one of the device's own sinks: recording that would loop the
  // device into itself.
  if (followed.ok && tap.monitor->rfind(aggregate.uid + ".", 0) == 0)
    followed = Status::Failed("the default sink is the device's own " + *tap.monitor);
  if (followed.ok && (*tap.monitor != earlier || !aggregate.tapLoopback))
    followed = LoopTapMonitorLocked(tap, aggregate);
  else if (followed.ok)
    return;
  if (followed.ok) {
    aggregate.followFailure.clear();
    Log("the global tap of " + aggregate.uid + " follows the default output: it records " +
        *tap.monitor + (*tap.monitor == earlier ? " again" : " (was " + earlier + ")"));
    return;
  }
  // Tried again at the next check; said once.
  tap.monitor = earlier;
  if (followed.detail != aggregate.followFailure)
    Log("the global tap of " + aggregate.uid + " cannot follow the default output: " + followed.detail);
  aggregate.followFailure = followed.detail;
}

void SoundServerSystem::RestartMixClockLocked(const Tap& tap, const Aggregate& aggregate) {
  // A null sink that no stream asks for less renders two seconds ahead and sleeps until then;
  // one that gets a stream later keeps that schedule, so a recorder opened now would hear
  // nothing for up to two seconds. Once the device's streams are in place (a relay's output
  // connects on the server's time), a suspend and resume restarts the sink's clock, and it
  // renders in the blocks its streams ask for from then on. (PipeWire schedules its null sink
  // by the graph, and does not bring one back from a suspend while streams are linked.)
  if (aggregate.pipeWire) return;
  const Connection::Deadline deadline = NextDeadline();
  std::string ignored;
  std::vector<pa_operation*> none;
  while (!tap.relay->OutputSettled() && std::chrono::steady_clock::now() < deadline)
    connection_.WaitLocked([] { return false; }, none,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(5), &ignored);
  pa_context* context = connection_.ContextLocked();
  const std::string mix = aggregate.uid + ".mix";
  for (int suspend : {1, 0}) {
    ModuleRound round(&connection_);
    std::vector<pa_operation*> pending;
    Issue(round, pa_context_suspend_sink_by_name(context, mix.c_str(), suspend, OnSuccess, &round),
          pending, context);
    Await(connection_, round, pending, deadline);
  }
}

std::optional<std::uint32_t> SoundServerSystem::LoadPortLocked(Aggregate& aggregate,
                                                               const std::string& role,
                                                               std::uint32_t channel,
                                                               std::string* error) {
  // One mono channel that lands on exactly one of the mix sink's, unmixed.
  const char* position = pa_channel_position_to_string(aggregate.map.map[channel]);
  std::optional<std::uint32_t> port = LoadModuleLocked(
      "module-remap-sink",
      "sink_name=" + aggregate.uid + "." + role + " master=" + aggregate.uid +
          ".mix channels=1 channel_map=mono master_channel_map=" + position +
          " remix=no sink_properties=\"device.description='" + aggregate.description + " " +
          role + " port' " + Mark(aggregate.uid) + "\"",
      error);
  if (port) aggregate.modules.push_back(*port);
  return port;
}

std::optional<std::uint32_t> SoundServerSystem::LoopIntoPortLocked(
    Aggregate& aggregate, std::optional<std::uint32_t>& port, const std::string& role,
    std::uint32_t channel, const std::string& source, std::string* error) {
  if (!port) {
    port = LoadPortLocked(aggregate, role, channel, error);
    if (!port) return std::nullopt;
  }
  std::optional<std::uint32_t> loopback = LoadModuleLocked(
      "module-loopback",
      LoopbackArguments(source, aggregate.uid + "." + role, Mark(aggregate.uid)), error);
  if (loopback) aggregate.modules.push_back(*loopback);
  return loopback;
}

void SoundServerSystem::KeepDefaultSourceLocked(const std::optional<std::string>& before,
                                                const std::string& uid) {
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_server_info(context, OnServerInfo, &round), pending, context);
  if (Await(connection_, round, pending, NextDeadline()) || !round.defaultSource) return;
  const std::string& now = *round.defaultSource;
  const bool ours = now == uid || now.rfind(uid + ".", 0) == 0;
  if (!ours || !before || *before == now) return;
  ModuleRound restore(&connection_);
  Issue(restore, pa_context_set_default_source(context, before->c_str(), OnSuccess, &restore),
        pending, context);
  Await(connection_, restore, pending, NextDeadline());
}

void SoundServerSystem::KeepDeviceOffDefaultSourceLocked(Aggregate& aggregate, const DesktopRead& read) {
  const SourceRound& round = read.round;
  if (!round.defaultSource) return;
  const std::string& uid = aggregate.uid;
  std::set<std::uint32_t> recorders;
  for (const SourceRecord& source : round.sources)
    if (source.name == uid)
      for (const auto& [output, recorded] : round.recorders)
        if (recorded == source.index) recorders.insert(output);
  const std::string& now = *round.defaultSource;
  if (now != uid && now.rfind(uid + ".", 0) != 0) {
    aggregate.recorders = std::move(recorders);
    return;
  }
  // The server chose the device when the last microphone went: without the device it would
  // have chosen a monitor, and so it gets one, the default output's.
  if (!round.defaultSink || round.defaultSink->rfind(uid + ".", 0) == 0) return;
  const std::string monitor = *round.defaultSink + ".monitor";
  Log("the sound server made " + uid + " the default input; it is " + monitor + " again");
  KeepDefaultSourceLocked(monitor, uid);
  pa_context* context = connection_.ContextLocked();
  std::vector<pa_operation*> pending;
  // The server moves the streams that record the old default to the new one, and a host's
  // recorder of the device among them: those that recorded the device before it became the
  // default are moved back, which also keeps them there through later changes. (Streams the
  // server moved onto the device from the lost microphone go on to the monitor.)
  ModuleRound moves(&connection_);
  for (std::uint32_t recorder : aggregate.recorders)
    if (recorders.count(recorder))
      Issue(moves, pa_context_move_source_output_by_name(context, recorder, uid.c_str(), OnSuccess, &moves),
            pending, context);
  Await(connection_, moves, pending, NextDeadline());
}

TapResult SoundServerSystem::CreateTap(const TapRequest& request) {
  Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error))
    return {Status::Failed(error), 0};
  auto tap = std::make_unique<Tap>();
  tap->generation = connection_.GenerationLocked();
  tap->relay = std::make_unique<Relay>(connection_.ContextLocked(), request.name);
  ObjectId id = ids_.Next();
  Tap& added = *(taps_[id] = std::move(tap));
  if (Status fed = FeedTapLocked(added, request); !fed.ok) {
    taps_.erase(id);
    return {fed, 0};
  }
  return {Status::Ok(), id};
}

Status SoundServerSystem::RetargetTap(ObjectId tap, const TapRequest& request) {
  Connection::Lock lock(connection_);
  auto found = taps_.find(tap);
  if (found == taps_.end()) return Status::Failed("no such tap");
  if (!SameServerLocked(found->second->generation))
    return Status::Failed("the tap " + std::to_string(tap) + " was built on a server that is gone");
  Status fed = FeedTapLocked(*found->second, request);
  if (fed.ok) fed.detail = "ok";
  return fed;
}

std::optional<std::string> SoundServerSystem::TapUid(ObjectId tap) {
  Connection::Lock lock(connection_);
  if (!taps_.count(tap)) return std::nullopt;
  return kTapUidPrefix + std::to_string(tap);
}

Status SoundServerSystem::DestroyTap(ObjectId tap) {
  Connection::Lock lock(connection_);
  auto found = taps_.find(tap);
  if (found == taps_.end()) return Status::Failed("no such tap");
  taps_.erase(found);  // its streams end with it
  return Status{true, "ok", false};
}

AggregateResult SoundServerSystem::CreateAggregate(const AggregateRequest& request) {
  Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error))
    return {Status::Failed(error), 0};
  Tap* tap = nullptr;
  for (auto& [id, candidate] : taps_)
    if (kTapUidPrefix + std::to_string(id) == request.tapUid) tap = candidate.get();
  if (!tap || !SameServerLocked(tap->generation))
    return {Status::Failed("the tap " + request.tapUid + " is gone"), 0};

  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context) &&
      Issue(round, pa_context_get_sink_info_list(context, OnSink, &round), pending, context) &&
      Issue(round, pa_context_get_server_info(context, OnServerInfo, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline()))
    return {Status::Failed(*failure), 0};

  const std::string sinkName = request.uid + ".mix";
  for (const SourceRecord& source : round.sources)
    if (source.name == request.uid)
      return {Status::Failed("the source " + request.uid + " exists", true), 0};
  for (const SinkRecord& sink : round.sinks)
    if (sink.name == sinkName) return {Status::Failed("the sink " + sinkName + " exists", true), 0};

  const SourceRecord* mic = nullptr;
  if (request.microphoneUid) {
    for (const SourceRecord& source : round.sources)
      if (source.name == *request.microphoneUid) mic = &source;
    if (!mic)
      return {Status::Failed("the microphone " + *request.microphoneUid + " is gone"), 0};
  }

  auto aggregate = std::make_unique<Aggregate>();
  aggregate->generation = connection_.GenerationLocked();
  aggregate->uid = request.uid;
  // A host such as Chromium opens any input as at most two channels and mixes any further
  // channel into both, so the microphone is mixed down to one channel and the tap takes the
  // other: the host can always tell them apart.
  aggregate->micChannels = mic ? 1 : 0;
  const std::uint32_t channels = aggregate->micChannels + 1;
  const std::uint32_t rate = mic ? mic->sampleFormat.rate : 48000;
  // The standard layout for that many channels, so that a recorder asking for that many
  // channels gets them one to one, unmixed.
  pa_channel_map map;
  if (channels > PA_CHANNELS_MAX ||
      !pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT))
    return {Status::Failed("a device of " + std::to_string(channels) +
                           " channels cannot be built"),
            0};
  aggregate->map = map;
  aggregate->pipeWire = round.serverName.find("PipeWire") != std::string::npos;
  aggregate->description = DescriptionArgument(request.name);
  aggregate->name = request.name;
  const std::string mark = Mark(request.uid);
  const std::string& description = aggregate->description;
  const std::string layout = "channels=" + std::to_string(channels) +
                             " channel_map=" + ChannelMapText(map);

  auto undo = [&](const std::string& why) -> AggregateResult {
    aggregate->microphone.reset();
    tap->relay->DetachOutput();
    for (auto it = aggregate->modules.rbegin(); it != aggregate->modules.rend(); ++it)
      UnloadModuleLocked(*it);
    return {Status::Failed(why), 0};
  };

  std::optional<std::uint32_t> sink = LoadModuleLocked(
      "module-null-sink",
      "sink_name=" + sinkName + " rate=" + std::to_string(rate) + " format=float32le " + layout +
          " sink_properties=\"device.description='" + description + " mix' " + mark + "\"",
      &error);
  if (!sink) return undo(error);
  aggregate->modules.push_back(*sink);
  std::optional<std::uint32_t> source = LoadModuleLocked(
      "module-remap-source",
      "source_name=" + request.uid + " master=" + sinkName + ".monitor " + layout +
          " master_channel_map=" + ChannelMapText(map) + " remix=no source_properties=\"" +
          "device.description='" + description + "' " + mark + "\"",
      &error);
  if (!source) return undo(error);
  aggregate->modules.push_back(*source);
  // pipewire-pulse answers the load before the source shows; "ready" promises a device a
  // recorder can open at once.
  if (!WaitForSourceLocked(request.uid, &error)) return undo(error);

  if (mic) {
    if (Status fed = FeedMicrophoneLocked(*aggregate, mic->name); !fed.ok) return undo(fed.detail);
  }
  if (Status routed = RouteTapLocked(*tap, *aggregate); !routed.ok) return undo(routed.detail);
  // A new source may become the server's default input (PulseAudio picks one when the user has
  // chosen none that exists); the device is never meant to be anyone's microphone.
  KeepDefaultSourceLocked(round.defaultSource, request.uid);

  for (auto& [id, candidate] : taps_)
    if (candidate.get() == tap) aggregate->tap = id;
  ObjectId id = ids_.Next();
  aggregates_[id] = std::move(aggregate);
  return {Status::Ok(), id};
}

DeviceFormat SoundServerSystem::AggregateFormat(ObjectId device) {
  Connection::Lock lock(connection_);
  DeviceFormat format;
  auto found = aggregates_.find(device);
  if (found == aggregates_.end() || !SameServerLocked(found->second->generation)) {
    format.rateStatus = format.layoutStatus = Status::Failed("no such device");
    return format;
  }
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    format.rateStatus = format.layoutStatus = Status::Failed(*failure);
    return format;
  }
  const Aggregate& aggregate = *found->second;
  format.rateStatus = format.layoutStatus =
      Status::Failed("the source " + aggregate.uid + " is gone");
  for (const SourceRecord& source : round.sources) {
    if (source.name != aggregate.uid) continue;
    format.rateStatus = format.layoutStatus = Status::Ok();
    format.sampleRate = source.sampleFormat.rate;
    // The microphone's channels, then the tap's one.
    if (aggregate.micChannels > 0) format.channelsPerBuffer.push_back(aggregate.micChannels);
    format.channelsPerBuffer.push_back(source.sampleFormat.channels - aggregate.micChannels);
  }
  return format;
}

Status SoundServerSystem::DestroyAggregate(ObjectId device) {
  Connection::Lock lock(connection_);
  if (auto found = aggregates_.find(device); found != aggregates_.end()) {
    std::unique_ptr<Aggregate> aggregate = std::move(found->second);
    aggregates_.erase(found);
    aggregate->microphone.reset();
    if (auto tap = taps_.find(aggregate->tap); tap != taps_.end()) tap->second->relay->DetachOutput();
    // The connection the device was built on is gone: the server dropped it, or restarted.
    // Its indices mean nothing now (or something else), but a server keeps the modules of a
    // client it dropped, so they are found again by their mark.
    if (!SameServerLocked(aggregate->generation)) return SweepMarkedLocked(aggregate->uid);
    // Recorders still open on the device are ended first: once its source goes, the server
    // would move them to another input, and a host would go on "recording" the microphone.
    EndRecordersLocked(aggregate->uid);
    // A loopback that ended with its source or sink left an index the server may have given
    // to another module since.
    ForgetEndedLoopbacksLocked(*aggregate);
    Status result{true, "ok", false};
    // The remapped source first: it stands on the sink's monitor.
    for (auto it = aggregate->modules.rbegin(); it != aggregate->modules.rend(); ++it) {
      Status unloaded = UnloadModuleLocked(*it);
      if (!unloaded.ok) result = unloaded;
    }
    // Dropped half-way: what is left is found by its mark on a new connection.
    if (!result.ok && !connection_.ConnectedLocked()) return SweepMarkedLocked(aggregate->uid);
    return result;
  }
  if (auto found = leftovers_.find(device); found != leftovers_.end()) {
    std::uint32_t module = found->second;
    leftovers_.erase(found);
    std::string error;
    if (!connection_.EnsureConnectedLocked(NextDeadline(), &error)) return Status::Failed(error);
    return UnloadModuleLocked(module);
  }
  if (auto found = foreignSources_.find(device); found != foreignSources_.end())
    return Status::Failed("the source " + found->second + " was not built by this helper");
  return Status::Failed("no such device");
}

Status SoundServerSystem::SweepMarkedLocked(const std::string& uid) {
  const std::string lost = "the connection the device was built on was lost";
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error))
    return Status::Failed(lost + ", and no new one was made (" + error +
                          "); the next start sweeps what is left");
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_module_info_list(context, OnModule, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline()))
    return Status::Failed(lost + "; reading the modules on a new connection failed: " + *failure);
  std::vector<std::uint32_t> marked = Leftovers(round.modules, uid, OwnModulesLocked());
  if (marked.empty()) return Status{true, lost + "; nothing of it was left on the server", false};
  EndRecordersLocked(uid);
  Status result{true, lost + "; swept on a new connection:", false};
  for (std::uint32_t module : marked) {
    Status unloaded = UnloadModuleLocked(module);
    if (!unloaded.ok) result.ok = false;
    result.detail += " " + unloaded.detail + ";";
  }
  return result;
}

std::set<std::uint32_t> SoundServerSystem::OwnModulesLocked() const {
  std::set<std::uint32_t> own;
  for (const auto& [id, aggregate] : aggregates_)
    if (SameServerLocked(aggregate->generation))
      own.insert(aggregate->modules.begin(), aggregate->modules.end());
  return own;
}

void SoundServerSystem::EndRecordersLocked(const std::string& uid) {
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context) &&
      Issue(round, pa_context_get_source_output_info_list(context, OnSourceOutput, &round),
            pending, context);
  if (Await(connection_, round, pending, NextDeadline())) return;  // the unload still follows
  std::set<std::uint32_t> device;
  for (const SourceRecord& source : round.sources)
    if (source.name == uid) device.insert(source.index);
  ModuleRound kills(&connection_);
  for (const auto& [recorder, source] : round.recorders)
    if (device.count(source))
      Issue(kills, pa_context_kill_source_output(context, recorder, OnSuccess, &kills), pending,
            context);
  Await(connection_, kills, pending, NextDeadline());
}

DeviceList SoundServerSystem::DevicesWithUid(const std::string& uid) {
  Connection::Lock lock(connection_);
  DeviceList result;
  std::string error;
  if (!connection_.EnsureConnectedLocked(NextDeadline(), &error)) {
    result.status = Status::Failed(error);
    return result;
  }
  pa_context* context = connection_.ContextLocked();
  SourceRound round(&connection_);
  std::vector<pa_operation*> pending;
  Issue(round, pa_context_get_module_info_list(context, OnModule, &round), pending, context) &&
      Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    result.status = Status::Failed(*failure);
    return result;
  }
  const std::set<std::uint32_t> own = OwnModulesLocked();
  std::vector<std::uint32_t> marked = Leftovers(round.modules, uid, own);
  for (std::uint32_t module : marked) {
    ObjectId id = ids_.Next();
    leftovers_[id] = module;
    result.devices.push_back(id);
  }
  for (const SourceRecord& source : round.sources) {
    if (source.name != uid) continue;
    bool ours = own.count(source.ownerModule) ||
                std::find(marked.begin(), marked.end(), source.ownerModule) != marked.end();
    if (ours) continue;
    ObjectId id = devices_.ObjectFor(source.index, source.name);
    foreignSources_[id] = source.name;
    result.devices.push_back(id);
  }
  return result;
}

Status SoundServerSystem::CheckCapture(ObjectId tap, ObjectId device) {
  Connection::Lock lock(connection_);
  auto aggregate = aggregates_.find(device);
  auto relay = taps_.find(tap);
  if (aggregate == aggregates_.end() || relay == taps_.end())
    return Status::Failed("the capture is not known");
  if (!connection_.ConnectedLocked())
    return Status::Failed("the connection to the sound server was lost: " +
                          connection_.LastErrorLocked());
  if (!SameServerLocked(aggregate->second->generation))
    return Status::Failed("the sound server restarted");
  const bool fed = relay->second->monitor ? ModuleLoadedLocked(aggregate->second->modules.front())
                                          : relay->second->relay->OutputAlive();
  if (!fed)
    return Status::Failed("the device's mix sink " + aggregate->second->uid +
                          ".mix was removed from the sound server");
  FollowDesktopLocked(*relay->second, *aggregate->second);
  return Status::Ok();
}

Status SoundServerSystem::ChangeMicrophone(ObjectId device,
                                           const std::optional<std::string>& microphoneUid) {
  Connection::Lock lock(connection_);
  auto found = aggregates_.find(device);
  if (found == aggregates_.end() || !SameServerLocked(found->second->generation))
    return Status::Failed("no such device");
  Aggregate& aggregate = *found->second;
  if (aggregate.micChannels == 0)
    return Status::Failed("the device " + aggregate.uid + " was built without a microphone channel");
  if (microphoneUid == aggregate.uid)
    return Status::Failed("the device " + aggregate.uid + " cannot be its own microphone");
  // A loopback that ended with the microphone going is forgotten, not unloaded.
  ForgetEndedLoopbacksLocked(aggregate);
  return FeedMicrophoneLocked(aggregate, microphoneUid);
}

void SoundServerSystem::EndCallsBy(std::chrono::steady_clock::time_point deadline) {
  connection_.CutWaits(deadline);
}

std::string SoundServerSystem::TapCreateFailed(const Status& status) const {
  return "building the tap failed: " + status.detail;
}

std::string SoundServerSystem::TapUidUnreadable() const {
  return "the new tap has no name the device could record it by";
}

std::string SoundServerSystem::DeviceUidTaken(const Status& status, const std::string& uid) const {
  return "the sound server already has a device named " + uid +
         " that is not this helper's, or that the sweep could not unload (" + status.detail + ")";
}

std::string SoundServerSystem::DeviceCreateFailed(const Status& status) const {
  return "building the virtual input device failed: " + status.detail;
}

std::string SoundServerSystem::Removal(const std::string& what, ObjectId id,
                                       const Status& status) const {
  const std::string thing = what == "tap"
                                ? "the tap's monitor streams (tap " + std::to_string(id) + ")"
                                : "the virtual input device's modules (device " +
                                      std::to_string(id) + ")";
  if (status.ok) return "removed " + thing + (status.detail == "ok" ? "" : ": " + status.detail);
  return "removing " + thing + " failed: " + status.detail;
}

std::string SoundServerSystem::SweepRemoval(ObjectId device, const std::string& uid,
                                            const Status& status) const {
  const std::string thing = "the modules of a device an earlier run left with uid " + uid +
                            " (device " + std::to_string(device) + ")";
  if (status.ok) return "sweep: unloaded " + thing;
  return "sweep: unloading " + thing + " failed: " + status.detail;
}

}  // namespace audiotap::pulse
