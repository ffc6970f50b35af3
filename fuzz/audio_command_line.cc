// The audio helper's session from command lines to events, on the in-memory audio system,
// with its operations failing or throwing as the input switches them. An input is lines:
// a command line is handed to the session; a line starting with '!' is a switch line, each
// byte after the '!' toggling one operation's failure (bit 7 clear) or its throwing (bit 7
// set); '+' adds a producing process, '-' removes the first, '@' runs the output monitor's
// poll a second later.
//
// Findings besides crashes: a command line answered by other than exactly one event (one cut
// short by an exception too), an event that is no JSON object with a "type", and anything the
// helper built left after its teardown and the sweep of the next start (once every operation
// works again).
#include <cstdint>
#include <string>
#include <string_view>

#include "fake_audio_system.h"
#include "finding.h"
#include "session.h"

namespace {

using audiotap::FakeAudioSystem;
using Op = FakeAudioSystem::Op;
using qb::fuzz::finding;

constexpr int kOps = static_cast<int>(Op::kCheckCapture) + 1;
const char* const kDeviceUid = "com.quillbeam.audiotap.fuzz";

class CountingSink final : public audiotap::EventSink {
 public:
  void Emit(const nlohmann::json& event) override {
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string())
      finding("an event without a type: " + event.dump());
    ++count;
  }
  size_t count = 0;
};

// The system a helper finds: two applications, one of them playing, and a microphone.
void arrange(FakeAudioSystem& system) {
  system.AddProcess(101, 4001, "org.example.Meeting", true);
  system.AddProcess(102, 4002, "org.example.Meeting", false);
  system.AddProcess(103, 4003, "org.example.Player", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FakeAudioSystem system;
  arrange(system);
  CountingSink sink;
  double now = 800000000000.0;
  audiotap::Session session(system, sink, audiotap::Identity{10, 20, kDeviceUid, std::nullopt},
                            [&now] { return now; });
  bool destroyTapFailed = false;
  std::int32_t nextPid = 5000;

  size_t start = 0;
  while (start < input.size()) {
    size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) lf = input.size();
    const std::string_view line = input.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line[0] == '!') {
      for (unsigned char c : line.substr(1)) {
        const Op op = static_cast<Op>((c & 0x7f) % kOps);
        if (c & 0x80) {
          if (!system.throwing.erase(op)) system.throwing.insert(op);
        } else if (system.failures.contains(op)) {
          system.Heal(op);
        } else {
          system.Fail(op, "switched off", (c & 0x40) != 0);
          destroyTapFailed = destroyTapFailed || op == Op::kDestroyTap;
        }
      }
      continue;
    }
    if (line == "+") {
      system.AddProcess(static_cast<audiotap::ObjectId>(nextPid), nextPid, "org.example.Meeting", true);
      ++nextPid;
      continue;
    }
    if (line == "-") {
      if (!system.processes.empty()) system.RemoveProcess(system.processes.front().object);
      continue;
    }
    if (line == "@") {
      now += 1000;
      session.Poll();
      continue;
    }
    const size_t before = sink.count;
    session.HandleLine(line);
    const size_t answers = sink.count - before;
    if (answers != 1)
      finding("the command line '" + std::string(line) + "' got " + std::to_string(sink.count - before) +
              " events");
  }

  // The helper ends, and the next one starts, on a system that works again.
  system.failures.clear();
  system.throwing.clear();
  session.Teardown();
  audiotap::Session next(system, sink, audiotap::Identity{11, 20, kDeviceUid, std::nullopt},
                         [&now] { return now; });
  next.Sweep();
  if (!system.aggregates.empty()) finding("a device was left after the teardown and the sweep");
  if (!destroyTapFailed && !system.taps.empty()) finding("a tap was left after the teardown");
  return 0;
}
