#include "session.h"

#include <exception>
#include <new>

#include "common/utf8.h"
#include "log.h"

namespace audiotap {

using nlohmann::json;

namespace {

// The reader's description of a parse error, kept readable: cut to a sane length and made
// valid UTF-8 (it quotes the offending input, which may be any bytes).
std::string ReadableParseError(const std::string& what) {
  constexpr size_t kMaxLength = 300;
  return qb::RepairUtf8(std::string_view(what).substr(0, kMaxLength));
}

// The boolean reading of a command field: true, a non-zero number, or a text that starts
// (after white space, a sign and zeros) with Y, y, T, t or 1-9.
bool IsSet(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

Session::Session(AudioSystem& system, EventSink& events, const Identity& identity, Clock clock)
    : system_(system),
      events_(events),
      selfPid_(identity.selfPid),
      clock_(std::move(clock)),
      table_(Exclusions{identity.selfPid, identity.hostPid, identity.hostBundleId}),
      capture_(system, identity.deviceUid) {}

void Session::EmitError(const std::string& code, const std::string& message) {
  events_.Emit({{"type", "error"}, {"code", code}, {"message", message}});
  Log("error " + code + ": " + message);
}

void Session::HandleLine(std::string_view line) {
  json command;
  try {
    // The reader would take a NUL for the end of the text and answer what comes before it.
    if (line.find('\0') != std::string_view::npos) {
      EmitError("bad_json", "stdin line holds a NUL byte");
      return;
    }
    try {
      command = json::parse(line);
    } catch (const json::exception& e) {  // parse errors, and numbers too large for a double
      EmitError("bad_json", ReadableParseError(e.what()));
      return;
    } catch (const std::bad_alloc&) {
      EmitError("bad_json", "stdin line is too large to read");
      return;
    }
    if (!command.is_object()) {
      EmitError("bad_json", "stdin line was not a JSON object");
      return;
    }
    Dispatch(command);
  } catch (const std::exception& e) {
    // Whatever went wrong, the helper reads on, and the capture stays recorded where it is.
    // Every command is answered before it returns, so one cut short here has had no answer:
    // the host waits for one ("ready" or "error" after a start), so it gets an error.
    Log(std::string("command failed: ") + e.what());
    try {
      auto name = command.find("cmd");  // none on anything but an object
      const std::string what =
          name != command.end() && name->is_string() ? "'" + name->get<std::string>() + "'" : "the command";
      EmitError("command_failed", what + " failed: " + e.what());
    } catch (const std::exception& again) {
      Log(std::string("could not answer the failed command: ") + again.what());
    }
  }
}

void Session::HandleOverlongLine(size_t limit) {
  EmitError("bad_json", "stdin line is longer than " + std::to_string(limit) + " bytes");
}

void Session::Dispatch(const json& command) {
  auto cmd = command.find("cmd");
  if (cmd == command.end() || !cmd->is_string()) {
    EmitError("bad_request", "missing string field 'cmd'");
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "ping") {
    events_.Emit({{"type", "pong"}});
  } else if (name == "list") {
    events_.Emit({{"type", "sources"}, {"items", table_.SourceItems(clock_())}});
  } else if (name == "stop") {
    capture_.Destroy();
    events_.Emit({{"type", "stopped"}});
  } else if (name == "start") {
    Start(command);
  } else {
    EmitError("unknown_command", "unrecognized cmd '" + name + "'");
  }
}

void Session::Start(const json& command) {
  auto global = command.find("global");
  auto bundle = command.find("bundleId");
  if (global != command.end() && IsSet(*global)) {
    Report(capture_.StartGlobal(selfPid_));
  } else if (bundle != command.end() && bundle->is_string() && !bundle->get_ref<const std::string&>().empty()) {
    StartForBundle(bundle->get<std::string>(), 0);
  } else {
    EmitError("bad_request", "start requires either a non-empty 'bundleId' or 'global':true");
  }
}

bool Session::StartForBundle(const std::string& bundleId, ObjectId avoid) {
  ObjectId chosen = table_.ChooseProducer(bundleId, avoid, clock_());
  if (chosen == 0) {
    EmitError("no_producing_process", "no process for bundle " + bundleId + " produced output in the last " +
                                          Format("%.0f", kProducingWindowMs) + " ms");
    return false;
  }
  Log("tapping bundle " + bundleId + " via process object " + std::to_string(chosen));
  return Report(capture_.StartProcess(chosen, bundleId));
}

bool Session::Report(const CaptureOutcome& outcome) {
  if (const auto* failure = std::get_if<CaptureFailure>(&outcome)) {
    EmitError(failure->code, failure->message);
    return false;
  }
  events_.Emit(capture_.ReadyEvent(std::get<CaptureReady>(outcome)));
  return true;
}

void Session::Poll() {
  try {
    // A capture whose server went away (or whose device was taken from under it) records
    // nothing more: take down what is left and tell the host, which may start again.
    if (Status health = capture_.Check(); !health.ok) {
      Log("capture lost: " + health.detail + " — removing what is left of it");
      capture_.Destroy();
      EmitError("capture_lost", "the capture stopped working: " + health.detail);
    }
    // The user unplugged or switched microphones: the recording goes on, and the host hears
    // the device's new state as it hears of a re-tap.
    if (std::optional<CaptureReady> changed = capture_.FollowMicrophone())
      events_.Emit(capture_.ReadyEvent(*changed));
    ProcessList list = system_.ListProcesses();
    // A failed read says nothing about which processes are gone: keep the table and leave a
    // running capture alone rather than end or move a healthy recording.
    if (!list.status.ok) return;
    table_.Merge(list.processes, clock_());

    if (!capture_.bundleId() || capture_.tappedProcess() == 0 || table_.Contains(capture_.tappedProcess()))
      return;
    const std::string bundle = *capture_.bundleId();
    const ObjectId gone = capture_.tappedProcess();
    Log("tapped process object " + std::to_string(gone) + " for " + bundle + " disappeared");
    events_.Emit({{"type", "source_lost"}, {"bundleId", bundle}});
    if (!StartForBundle(bundle, gone)) {
      Log("re-tap for " + bundle + " failed; capture is now stopped");
      capture_.Destroy();
    }
  } catch (const std::exception& e) {
    Log(std::string("poll failed: ") + e.what());
  }
}

}  // namespace audiotap
