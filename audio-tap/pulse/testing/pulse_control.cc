#include "pulse/testing/pulse_control.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pulse/error.h>
#include <pulse/introspect.h>

namespace audiotap::testing {
namespace {

constexpr std::chrono::seconds kAnswerTime{20};
// One try at a setting the server may drop (see SetDefault).
constexpr std::chrono::seconds kTryTime{2};

// Result of one request, shared between Ask and the callback that answers it. `done` ends the wait
// whatever the outcome, and `ok` tells a refusal from success. `index` is filled by OnIndex alone
// and `defaults` by OnServerInfo alone.
struct Answer {
  explicit Answer(pulse::Connection* owner) : connection(owner) {}
  pulse::Connection* connection;
  bool done = false;
  bool ok = false;
  std::uint32_t index = 0;
  PulseControl::Defaults defaults;
};

void OnSuccess(pa_context*, int success, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->ok = success != 0;
  answer->done = true;
  // The fields are set before the wake-up, so the condition Ask waits on is already true when it
  // is tested again.
  answer->connection->Wake();
}

void OnIndex(pa_context*, std::uint32_t index, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->index = index;
  // A module that fails to load is reported as PA_INVALID_INDEX rather than through a success
  // flag, so this is the refusal test for LoadModule.
  answer->ok = index != PA_INVALID_INDEX;
  answer->done = true;
  answer->connection->Wake();
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (info) {
    // The server may have no default yet and then gives a null name. That becomes an empty string,
    // which SetDefault sees as "not there yet" and not as an error.
    answer->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
    answer->defaults.source = info->default_source_name ? info->default_source_name : "";
  }
  answer->ok = info != nullptr;
  answer->done = true;
  answer->connection->Wake();
}

// Sends one request made by `send` and waits for its answer.
template <typename Send>
Answer Ask(pulse::Connection& connection, std::chrono::steady_clock::time_point deadline,
           const std::string& what, Send send) {
  // Taken before connecting and held until the return, because the context and the last error may
  // only be used under it; the errors below are read before anything else can replace them.
  pulse::Connection::Lock lock(connection);
  Answer answer(&connection);
  std::string error;
  if (!connection.EnsureConnectedLocked(deadline, &error)) throw std::runtime_error(error);
  std::vector<pa_operation*> pending;
  pa_operation* op = send(connection.ContextLocked(), &answer);
  // libpulse returns no operation when the request could not even be sent. The callback will then
  // not run, so waiting would only use up the deadline.
  if (!op) throw std::runtime_error(what + ": " + connection.LastErrorLocked());
  pending.push_back(op);
  if (!connection.WaitLocked([&] { return answer.done; }, pending, deadline, &error))
    throw std::runtime_error(what + ": " + error);
  // The server answered but said no. The separate wording keeps this apart from a request that got
  // no answer.
  if (!answer.ok) throw std::runtime_error(what + " refused: " + connection.LastErrorLocked());
  return answer;
}

// Shared by the six list callbacks of one ReadInventory. `open` counts the lists that have not
// ended, and the wait is over when it reaches 0.
struct InventoryRound {
  pulse::Connection* connection;
  int open;
  PulseControl::Inventory inventory;
  void Finish() {
    --open;
    connection->Wake();
  }
};

// List callbacks run once per item with eol 0, then a last time with eol nonzero (negative on an
// error). `info` describes no item in that last call, so eol has to be tested before `info` is
// touched. The callbacks below follow the same pattern.
void OnModule(pa_context*, const pa_module_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  round->inventory.moduleArguments.push_back(info->argument ? info->argument : "");
}
void OnSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  round->inventory.sinks.push_back(info->name);
}
void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  round->inventory.sources.push_back(info->name);
  if (info->description) round->inventory.descriptions[info->name] = info->description;
}
void OnClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  // The pid is what the client itself put in its property list, so it is kept as text. A client
  // that gives none still gets an entry, with an empty string that matches no pid.
  const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  round->inventory.clientPids[info->index] = pid ? pid : "";
}
void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  // Only the owning client's index is kept. Playback streams here and record streams in
  // OnSourceOutput go into the same list, so StreamsOf counts both kinds, and a client appears
  // once for each of its streams.
  round->inventory.streamClients.push_back(info->client);
}
void OnSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* round = static_cast<InventoryRound*>(userdata);
  if (eol) return round->Finish();
  round->inventory.streamClients.push_back(info->client);
}

}  // namespace

// Joins streams to pids through the client index. With clientPids {7: "120", 9: "121"} and
// streamClients {7, 7, 9}, StreamsOf(120) is 2. A stream whose client is not in the map is not
// counted.
int PulseControl::Inventory::StreamsOf(int pid) const {
  int count = 0;
  for (std::uint32_t client : streamClients) {
    auto found = clientPids.find(client);
    if (found != clientPids.end() && found->second == std::to_string(pid)) ++count;
  }
  return count;
}

bool PulseControl::Inventory::HasClientOf(int pid) const {
  for (const auto& [index, claimed] : clientPids)
    if (claimed == std::to_string(pid)) return true;
  return false;
}

std::string PulseControl::Inventory::PartsOfDevice(const std::string& uid) const {
  const std::string mark = "quillbeam.audiotap.device=" + uid;
  std::string parts;
  for (const std::string& argument : moduleArguments)
    if (argument.find(mark) != std::string::npos) parts += " module [" + argument + "]";
  // rfind with position 0 can only match at the start, so this is a prefix test: for uid "dev" it
  // reports "dev" and "dev.monitor" but not "my-dev".
  for (const auto* names : {&sinks, &sources})
    for (const std::string& name : *names)
      if (name.rfind(uid, 0) == 0) parts += " " + name;
  return parts;
}

PulseControl::Inventory PulseControl::ReadInventory() {
  pulse::Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(Deadline(), &error)) throw std::runtime_error(error);
  pa_context* context = connection_.ContextLocked();
  // The 6 must equal the number of requests below, each of which ends in one Finish. With a larger
  // number the wait would run to its deadline; with a smaller one it would end before the last
  // list is in.
  InventoryRound round{&connection_, 6, {}};
  std::vector<pa_operation*> pending{
      pa_context_get_module_info_list(context, OnModule, &round),
      pa_context_get_sink_info_list(context, OnSink, &round),
      pa_context_get_source_info_list(context, OnSource, &round),
      pa_context_get_client_info_list(context, OnClient, &round),
      pa_context_get_sink_input_info_list(context, OnSinkInput, &round),
      pa_context_get_source_output_info_list(context, OnSourceOutput, &round)};
  // If one request could not be sent, the round can never reach 0. WaitLocked is not entered on
  // this path, so the requests that did go out are cancelled and released here; otherwise their
  // callbacks could write to `round` after it has left the stack.
  if (std::find(pending.begin(), pending.end(), nullptr) != pending.end()) {
    std::string why = connection_.LastErrorLocked();
    for (pa_operation* op : pending)
      if (op) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
      }
    throw std::runtime_error("inventory: " + why);
  }
  if (!connection_.WaitLocked([&] { return round.open == 0; }, pending, Deadline(), &error))
    throw std::runtime_error("inventory: " + error);
  return round.inventory;
}

PulseControl::PulseControl(const std::string& server,
                           std::chrono::steady_clock::time_point deadline)
    : connection_("sound server test control", server) {
  pulse::Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(deadline, &error)) throw std::runtime_error(error);
}

std::chrono::steady_clock::time_point PulseControl::Deadline() const {
  return std::chrono::steady_clock::now() + kAnswerTime;
}

// The returned index is the one UnloadModule takes. The arguments are part of the error text, so a
// failure shows which module was refused.
std::uint32_t PulseControl::LoadModule(const std::string& name, const std::string& arguments) {
  return Ask(connection_, Deadline(), "load " + name + " " + arguments,
             [&](pa_context* context, Answer* answer) {
               return pa_context_load_module(context, name.c_str(), arguments.c_str(), OnIndex,
                                             answer);
             })
      .index;
}

void PulseControl::UnloadModule(std::uint32_t index) {
  Ask(connection_, Deadline(), "unload module " + std::to_string(index),
      [&](pa_context* context, Answer* answer) {
        return pa_context_unload_module(context, index, OnSuccess, answer);
      });
}

void PulseControl::SetDefault(const std::string& name, bool sink,
                              std::chrono::steady_clock::time_point deadline) {
  // PipeWire's session manager takes a new default on its own time, refuses one until it has
  // published the server's defaults, and may undo one while it settles a sink or source that
  // went away: the default is set again until the server reports it. pipewire-pulse may never
  // answer a setting made while the session manager restarts, so each try waits a short while.
  std::string state;
  for (;;) {
    try {
      const auto tryDeadline = std::min(deadline, std::chrono::steady_clock::now() + kTryTime);
      Ask(connection_, tryDeadline, std::string(sink ? "default sink " : "default source ") + name,
          [&](pa_context* context, Answer* answer) {
            return sink ? pa_context_set_default_sink(context, name.c_str(), OnSuccess, answer)
                        : pa_context_set_default_source(context, name.c_str(), OnSuccess, answer);
          });
      Defaults now = ReadDefaults();
      state = sink ? now.sink : now.source;
      if (state == name) return;
      state = "the default stayed " + state;
    } catch (const std::runtime_error& e) {
      state = e.what();
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("setting the default " + std::string(sink ? "sink " : "source ") +
                               name + ": " + state);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PulseControl::SetDefaults(const std::string& sink, const std::string& source,
                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    SetDefault(sink, /*sink=*/true, deadline);
    SetDefault(source, /*sink=*/false, deadline);
    const Defaults now = ReadDefaults();
    if (now.sink == sink && now.source == source) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("setting the defaults " + sink + " and " + source + ": they stayed " +
                               now.sink + " and " + now.source);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PulseControl::KillClient(std::uint32_t index) {
  Ask(connection_, Deadline(), "kill client " + std::to_string(index),
      [&](pa_context* context, Answer* answer) {
        return pa_context_kill_client(context, index, OnSuccess, answer);
      });
}

PulseControl::Defaults PulseControl::ReadDefaults() {
  return Ask(connection_, Deadline(), "server info",
             [&](pa_context* context, Answer* answer) {
               return pa_context_get_server_info(context, OnServerInfo, answer);
             })
      .defaults;
}

}  // namespace audiotap::testing
