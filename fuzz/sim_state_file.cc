// The simulated audio system's state-file reader: an input is the file's bytes, and a session
// on the Core Audio operations over it asks for what a helper run asks for (support, the
// sources, a global capture and one of an application, polls, a stop) and tears down.
//
// Findings besides crashes: a command answered by other than exactly one event. A state of the
// wrong shape is an audio system that fails, never the helper's end.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "coreaudio/core_audio_system.h"
#include "finding.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using qb::fuzz::finding;

class CountingSink final : public audiotap::EventSink {
 public:
  void Emit(const nlohmann::json&) override { ++count; }
  size_t count = 0;
};

// The directory of the state file, removed at exit.
class StateDirectory {
 public:
  StateDirectory() {
    const char* shm = "/dev/shm";
    fs::path base = fs::is_directory(shm) && ::access(shm, W_OK) == 0 ? fs::path(shm)
                                                                       : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-sim-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) finding("cannot make the state's directory");
    path_ = pattern;
  }
  ~StateDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;
  std::string file() const { return (path_ / "state.json").string(); }

 private:
  fs::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static StateDirectory directory;
  static const std::string path = directory.file();
  ::setenv("QUILLBEAM_AUDIOTAP_SIMULATOR", path.c_str(), 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  auto system = audiotap::NewCoreAudioSystem();
  CountingSink sink;
  double now = 800000000000.0;
  audiotap::Session session(*system, sink,
                            audiotap::Identity{::getpid(), 1, "com.quillbeam.audiotap.fuzz", std::nullopt},
                            [&now] { return now; });
  session.Sweep();
  for (const char* line : {R"({"cmd":"ping"})", R"({"cmd":"list"})", R"({"cmd":"start","global":true})",
                           "@", R"({"cmd":"start","bundleId":"com.example.app"})", "@",
                           R"({"cmd":"stop"})"}) {
    if (line[0] == '@') {
      now += 1000;
      session.Poll();
      continue;
    }
    const size_t before = sink.count;
    session.HandleLine(line);
    if (sink.count != before + 1) finding(std::string("the command ") + line + " did not get one event");
  }
  session.Teardown();
  return 0;
}
