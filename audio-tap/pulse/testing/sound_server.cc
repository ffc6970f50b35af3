/*
 * Runs a sound server as child processes whose sockets, home and logs all live under one temporary
 * directory. The constructor makes that directory and calls Start, which repeats StartOnce until
 * it succeeds or the attempts run out: build the environment, launch the processes, poll until a
 * client connection works. PulseAudio creates its devices from a start-up script, while on
 * PipeWire they are loaded through the finished connection. The restart methods and the socket
 * wait in StartPipeWire rely on processes_ staying in start order.
 */
#include "pulse/testing/sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pulse/testing/pulse_control.h"

namespace audiotap::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: two busy cores may slow a server's start-up tenfold.
constexpr std::chrono::seconds kStartTime{30};

const char* const kSpeakerArgs = "sink_name=speaker sink_properties=device.description=Speaker";
// The inner single quotes hold the description's spaces together; the outer double quotes keep the
// whole property list one module argument.
const char* const kMicFeedArgs =
    "sink_name=mic_feed channels=1 rate=48000 sink_properties=\"device.description='Microphone feed'\"";
// The master is the monitor of mic_feed, so that sink has to be loaded before this source.
const char* const kMicArgs =
    "source_name=virtual_mic master=mic_feed.monitor channels=1 "
    "source_properties=\"device.description='Virtual Microphone'\"";

std::string MakeTempDir() {
  // mkdtemp replaces the X's in place, so the returned string is the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "sound-server-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WaitForFile(const std::string& path, ChildProcess& maker) {
  auto deadline = Clock::now() + kStartTime;
  while (!std::filesystem::exists(path)) {
    // A maker that has exited ends the wait at once instead of using up the 30 seconds.
    if (maker.Exited() || Clock::now() > deadline)
      throw std::runtime_error(path + " never appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string SoundServer::KindName(Kind kind) {
  return kind == Kind::kPulseAudio ? "PulseAudio" : "PipeWire";
}

// A constructor that throws never gets its destructor run, so a failed start has to remove the
// directory here. The address is set once, which is why clients find a restarted server in the
// same place.
SoundServer::SoundServer(Kind kind, bool withMicrophone)
    : kind_(kind), withMicrophone_(withMicrophone), dir_(MakeTempDir()) {
  address_ = "unix:" + dir_ + "/run/pulse/native";
  try {
    Start();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

// Expects processes_ to be empty, as after construction or Stop: it deletes the directories a
// running server would be using, and StartPipeWire counts processes from zero.
void SoundServer::Start() {
  // Now and then WirePlumber never takes up the devices made right after it starts (its log:
  // "Object activation aborted: proxy destroyed") and the defaults are never set; the server
  // is then started again from scratch rather than failing the test that needs it.
  const int attempts = kind_ == Kind::kPipeWire ? 3 : 1;
  for (int attempt = 1;; ++attempt) {
    std::error_code ignored;
    // A socket left from an earlier run would satisfy WaitForFile before the new pipewire is
    // listening. The logs sit directly in dir_ and are not removed here.
    std::filesystem::remove_all(dir_ + "/run", ignored);
    std::filesystem::remove_all(dir_ + "/home", ignored);
    try {
      StartOnce();
      return;
    } catch (const std::exception& e) {
      // Read before Stop, so the report holds no messages from the shutdown.
      std::string logs = Logs();
      Stop();
      // PipeWire retries after failures 1 and 2 and throws on the third; PulseAudio, with one
      // attempt, throws on its first.
      if (attempt < attempts) continue;
      throw std::runtime_error(KindName(kind_) + " did not start: " + e.what() + "\n" + logs);
    }
  }
}

void SoundServer::StartOnce() {
  for (const char* sub : {"/run", "/home"}) std::filesystem::create_directory(dir_ + sub);
  ::chmod((dir_ + "/run").c_str(), 0700);
  // Assigned as a whole, so the bus address added by an earlier attempt is gone, and only PATH is
  // inherited.
  environment_ = {{"PATH", InheritedPath()},
                  {"HOME", dir_ + "/home"},
                  {"XDG_RUNTIME_DIR", dir_ + "/run"},
                  {"XDG_CONFIG_HOME", dir_ + "/home/.config"},
                  {"XDG_STATE_HOME", dir_ + "/home/.local/state"},
                  {"XDG_DATA_HOME", dir_ + "/home/.local/share"},
                  {"LANG", "C"}};
  if (kind_ == Kind::kPulseAudio)
    StartPulseAudio();
  else
    StartPipeWire();
  WaitUntilReady();
  if (kind_ == Kind::kPipeWire) AddDevices();
}

SoundServer::~SoundServer() {
  // The processes go first, since they keep their sockets and logs in the directory.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Environment SoundServer::ClientEnvironment() const {
  Environment environment{{"PATH", InheritedPath()}, {"PULSE_SERVER", address_}};
  // A full path, because this environment has no XDG_RUNTIME_DIR in which to look up a bare name.
  if (kind_ == Kind::kPipeWire) environment["PIPEWIRE_REMOTE"] = dir_ + "/run/pipewire-0";
  return environment;
}

void SoundServer::StartPulseAudio() {
  // No D-Bus, no hardware, no cookie: only what a test needs.
  std::ofstream script(dir_ + "/server.pa");
  script << "load-module module-native-protocol-unix auth-anonymous=1\n"
         << "load-module module-null-sink " << kSpeakerArgs << "\n"
         << "set-default-sink speaker\n";
  if (withMicrophone_)
    script << "load-module module-null-sink " << kMicFeedArgs << "\n"
           << "load-module module-remap-source " << kMicArgs << "\n"
           << "set-default-source virtual_mic\n";
  // Closing flushes the script, which must be complete on disk before the server reads it.
  script.close();
  // Without daemonizing, the child is the server itself, so its pid and exit can be followed; the
  // negative idle time keeps it running with no clients.
  processes_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
      environment_, ServerProcess("pulseaudio")));
}

qb::ChildProcess::Options SoundServer::ServerProcess(const std::string& name) const {
  return {.stderrLog = dir_ + "/" + name + ".log", .dieWithParent = true};
}

void SoundServer::StartPipeWire() {
  // WirePlumber will not run without a session bus; a private one keeps the user's apart.
  std::string bus = "unix:path=" + dir_ + "/run/bus";
  processes_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=" + bus, "--print-address=1"},
      environment_, ServerProcess("dbus")));
  // The daemon prints its address once it is listening, so this line means programs can connect.
  if (!processes_.back()->NextLine(Clock::now() + kStartTime))
    throw std::runtime_error("the session bus did not start");
  // Stored in the member so that a later restart of WirePlumber or pipewire-pulse reaches the same
  // bus.
  environment_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  // The bus is already in processes_, so the size is 2 just after pipewire is launched, and only
  // then does the loop wait.
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    processes_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{program}, environment_, ServerProcess(program)));
    // Its clients give up when the PipeWire socket is not there yet.
    if (processes_.size() == 2) WaitForFile(dir_ + "/run/pipewire-0", *processes_.back());
  }
}

// Being able to construct a PulseControl is the test of readiness; the connection is dropped
// straight away. Each try gets 2 seconds, and after the overall deadline the last connection error
// is passed on.
void SoundServer::WaitUntilReady() {
  auto deadline = Clock::now() + kStartTime;
  for (;;) {
    for (const auto& process : processes_)
      if (process->Exited()) throw std::runtime_error("a server process exited");
    try {
      PulseControl control(address_, Clock::now() + std::chrono::seconds(2));
      return;
    } catch (const std::exception&) {
      // The socket appears a moment after the server starts; nothing answers before that.
      if (Clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SoundServer::AddDevices() {
  PulseControl control(address_, Clock::now() + kStartTime);
  control.LoadModule("module-null-sink", kSpeakerArgs);
  if (withMicrophone_) {
    control.LoadModule("module-null-sink", kMicFeedArgs);
    control.LoadModule("module-remap-source", kMicArgs);
  }
  if (withMicrophone_)
    control.SetDefaults("speaker", "virtual_mic", Clock::now() + kStartTime);
  else
    control.SetDefaultSink("speaker");
}

void SoundServer::Stop() {
  // From the back, so clients end before the servers they use. With nothing running this does
  // nothing, so the destructor may follow an explicit Stop.
  while (!processes_.empty()) {
    processes_.back()->Stop(SIGTERM);
    processes_.pop_back();
  }
}

void SoundServer::Freeze() {
  for (const auto& process : processes_) ::kill(process->pid(), SIGSTOP);
}

void SoundServer::Thaw() {
  for (const auto& process : processes_) ::kill(process->pid(), SIGCONT);
}

void SoundServer::RestartProtocolServer() {
  if (kind_ == Kind::kPulseAudio) {
    Stop();
    Start();
    return;
  }
  processes_.back()->Stop(SIGTERM);  // pipewire-pulse, started last
  processes_.pop_back();
  // Goes back to the end of the list, where the next restart expects it. AddDevices is not called
  // again on this path.
  processes_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"},
                                                      environment_,
                                                      ServerProcess("pipewire-pulse")));
  WaitUntilReady();
}

// Returns without waiting for the new WirePlumber to set anything up. On a stopped server, at()
// throws.
void SoundServer::RestartSessionManager() {
  if (kind_ != Kind::kPipeWire) throw std::logic_error("only PipeWire has a session manager");
  // The session bus, pipewire, WirePlumber and pipewire-pulse, in the order they started.
  std::unique_ptr<ChildProcess>& sessionManager = processes_.at(2);
  sessionManager->Stop(SIGTERM);
  // Replaced in its own slot, so the positions of the other processes hold.
  sessionManager = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"},
                                                  environment_, ServerProcess("wireplumber"));
}

std::vector<int> SoundServer::Pids() const {
  std::vector<int> pids;
  for (const auto& process : processes_) pids.push_back(process->pid());
  return pids;
}

std::string SoundServer::Logs() const {
  std::string logs;
  // Only the top level is listed, in no particular order; the extension check leaves out
  // server.pa.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    if (entry.path().extension() == ".log")
      logs += "--- " + entry.path().filename().string() + "\n" + ReadFile(entry.path().string());
  return logs;
}

}  // namespace audiotap::testing
