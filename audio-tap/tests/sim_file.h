// A temporary simulated audio system for one test, and the fixture that runs helpers on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper_process.h"

// Points QUILLBEAM_AUDIOTAP_SIMULATOR of this process at a fresh file, so that edits made here
// take the same locks as the helper.
class SimFile {
 public:
  SimFile();
  ~SimFile();
  const std::string& path() const { return path_; }
  // Changes the state under the exclusive lock, as a script editing the file would.
  void edit(const std::function<void(nlohmann::json&)>& change);
  // The file as it is on disk, without the simulator's own clean-up.
  nlohmann::json raw() const;

 private:
  std::string dir_, path_;
};

class HelperTest : public ::testing::Test {
 protected:
  // Starts a helper on the simulator with these variables besides the simulator path.
  std::unique_ptr<HelperProcess> launch(HelperProcess::Env extra = {});
  // launch, then the "hello" that says supported.
  std::unique_ptr<HelperProcess> startHelper(HelperProcess::Env extra = {});
  // Ends the helper through end of input: status 0 and nothing of it left in the simulator.
  void finish(HelperProcess& helper);
  // After the helper ended: no tap or aggregate it owned is left.
  void expectNothingLeftBy(pid_t pid);

  SimFile sim;
};

// A process entry of the simulated system.
nlohmann::json simProcess(unsigned objectId, int pid, const std::string& bundleId, bool running);
