// A calendar helper on a fresh store root of its own, in UTC.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "helper_process.h"

namespace eventkit::testing {

// A date text in the protocol's written form.
inline std::string isoUtc(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms.time_since_epoch().count() % 1000));
  return full;
}

class HelperFixture : public ::testing::Test {
 protected:
  // Writes `text` to `relative` under the store root, creating directories.
  void writeStoreFile(const std::string& relative, const std::string& text) {
    std::filesystem::path path = std::filesystem::path(root.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A root holding one writable calendar "home/work" with the given access status.
  void makeStore(const std::string& access) {
    if (!access.empty()) writeStoreFile("access", access + "\n");
    writeStoreFile("home/displayname", "Home\n");
    writeStoreFile("home/work/displayname", "Work\n");
  }
  HelperProcess& start() {
    helper = std::make_unique<HelperProcess>(
        EVENTKIT_EXE, std::map<std::string, std::optional<std::string>>{
                          {"QUILLBEAM_CALENDAR_STORE", root.path()}, {"TZ", "UTC"}});
    return *helper;
  }

  TempDir root;
  std::unique_ptr<HelperProcess> helper;
};

}  // namespace eventkit::testing
