// The simulated system's version: "systemVersion" of the state file, "major.minor.patch" with
// missing parts 0.
#include <cstdlib>
#include <string>

#include "coreaudio/sim/state_file.h"
#include "coreaudio/system_version.h"

namespace coreaudio {

SystemVersion runningSystemVersion() {
  std::string text = "14.2.0";  // the default system's, also when the file cannot be read
  sim::readState([&](const nlohmann::json& state) {
    auto it = state.find("systemVersion");
    if (it != state.end() && it->is_string()) text = it->get<std::string>();
    return kAudioHardwareNoError;
  });
  long parts[3] = {0, 0, 0};
  const char* p = text.c_str();
  for (long& part : parts) {
    char* end = nullptr;
    part = std::strtol(p, &end, 10);
    if (*end != '.') break;
    p = end + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace coreaudio
