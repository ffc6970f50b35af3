#include "pulse/sound_server_system.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/utf8.h>
#include <pulse/xmalloc.h>

namespace audiotap::pulse {
namespace {

constexpr const char* kNotBuiltYet =
    "captures are not built on the sound server by this version of the helper";

// A server's text, made valid UTF-8 (a client may send any bytes).
std::optional<std::string> CleanText(const char* raw) {
  if (!raw) return std::nullopt;
  char* clean = pa_utf8_filter(raw);
  if (!clean) return std::nullopt;
  std::string text(clean);
  pa_xfree(clean);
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

struct SnapshotRound : Round {
  using Round::Round;
  ServerSnapshot snapshot;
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
}

struct SourceRecord {
  std::uint32_t index;
  std::string name;
  std::optional<std::string> description;
  std::uint8_t channels;
  bool isMonitor;
};

struct SourceRound : Round {
  using Round::Round;
  std::vector<SourceRecord> sources;
  std::optional<std::string> defaultSource;
};

void OnSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (eol) return round->Finish(eol, context);
  round->sources.push_back({info->index, info->name ? info->name : "",
                            CleanText(info->description), info->sample_spec.channels,
                            info->monitor_of_sink != PA_INVALID_INDEX});
}

void OnServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* round = static_cast<SourceRound*>(userdata);
  if (info && info->default_source_name) round->defaultSource = info->default_source_name;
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

}  // namespace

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
    result.status.detail = "";
    result.device = devices_.ObjectFor(source.index, source.name);
    result.uid = source.name;
    result.name = source.description;
    result.inputChannels = source.channels;
    return result;
  }
  result.status.detail = "the default source " + *round.defaultSource + " does not exist";
  return result;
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
  Issue(round, pa_context_get_source_info_list(context, OnSource, &round), pending, context);
  if (std::optional<std::string> failure = Await(connection_, round, pending, NextDeadline())) {
    result.status = Status::Failed(*failure);
    return result;
  }
  for (const SourceRecord& source : round.sources)
    if (source.name == uid) result.devices.push_back(devices_.ObjectFor(source.index, source.name));
  return result;
}

TapResult SoundServerSystem::CreateTap(const TapRequest&) {
  return {Status::Failed(kNotBuiltYet), 0};
}

std::optional<std::string> SoundServerSystem::TapUid(ObjectId) { return std::nullopt; }

Status SoundServerSystem::DestroyTap(ObjectId) { return Status::Failed(kNotBuiltYet); }

AggregateResult SoundServerSystem::CreateAggregate(const AggregateRequest&) {
  return {Status::Failed(kNotBuiltYet), 0};
}

DeviceFormat SoundServerSystem::AggregateFormat(ObjectId) {
  DeviceFormat format;
  format.rateStatus = Status::Failed(kNotBuiltYet);
  format.layoutStatus = Status::Failed(kNotBuiltYet);
  return format;
}

Status SoundServerSystem::DestroyAggregate(ObjectId) { return Status::Failed(kNotBuiltYet); }

}  // namespace audiotap::pulse
