/*
 * Gives each test its own simulator file and runs helper processes against it. The constructor
 * makes a temporary directory and exports the file's path, so simulator calls in the test process
 * and helpers started by launch work on the same state. Changes go through the simulator's locked
 * update, while raw reads the disk directly, which lets finish check what an ended helper really
 * left there.
 */
#include "sim_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "coreaudio/sim/state_file.h"

using nlohmann::json;

SimFile::SimFile() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/audiotap-test-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  dir_ = dir;
  path_ = dir_ + "/simulator.json";
  ::setenv("QUILLBEAM_AUDIOTAP_SIMULATOR", path_.c_str(), 1);
  edit([](json&) {});  // creates the default system
}

SimFile::~SimFile() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SimFile::edit(const std::function<void(json&)>& change) {
  coreaudio::OSStatus status = sim::changeState([&](json& state) {
    change(state);
    return coreaudio::kAudioHardwareNoError;
  });
  // A failed ASSERT returns from edit alone; the calling test runs on.
  ASSERT_EQ(status, 0);
}

json SimFile::raw() const {
  std::ifstream in(path_);
  return json::parse(in);
}

std::unique_ptr<HelperProcess> HelperTest::launch(HelperProcess::Env extra) {
  extra["QUILLBEAM_AUDIOTAP_SIMULATOR"] = sim.path();
  // emplace keeps a TZ the caller passed, whereas the simulator path above replaces any given one.
  extra.emplace("TZ", "UTC");
  return std::make_unique<HelperProcess>(extra);
}

std::unique_ptr<HelperProcess> HelperTest::startHelper(HelperProcess::Env extra) {
  auto helper = launch(std::move(extra));
  std::optional<json> hello = helper->nextEvent();
  EXPECT_TRUE(hello && (*hello)["type"] == "hello" && (*hello)["supported"] == true)
      << (hello ? hello->dump() : "no hello") << "\n" << helper->stderrText();
  return helper;
}

void HelperTest::finish(HelperProcess& helper) {
  helper.closeStdin();
  EXPECT_EQ(helper.waitExit(), 0) << helper.stderrText();
  expectNothingLeftBy(helper.pid());
}

void HelperTest::expectNothingLeftBy(pid_t pid) {
  json state = sim.raw();
  for (const char* list : {"taps", "aggregates"})
    for (const json& object : state[list])
      EXPECT_NE(object.value("ownerPid", 0), pid) << list << " left behind: " << object.dump();
}

json simProcess(unsigned objectId, int pid, const std::string& bundleId, bool running) {
  return {{"objectId", objectId}, {"pid", pid}, {"bundleId", bundleId}, {"runningOutput", running}};
}
