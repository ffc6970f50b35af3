#include "radicale_server.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace eventkit::testing {

using namespace std::chrono_literals;

RadicaleServer::RadicaleServer(const std::string& dir) {
  std::filesystem::path base(dir);
  std::filesystem::create_directories(base / "collections");
  // Port 0: the kernel picks a free port at bind time and the server logs it, so no other
  // process can take the port between choosing and binding it.
  std::ofstream(base / "config") << "[server]\n"
                                    "hosts = 127.0.0.1:0\n"
                                    "[auth]\n"
                                    "type = none\n"
                                    "[rights]\n"
                                    "type = owner_only\n"
                                    "[storage]\n"
                                    "filesystem_folder = "
                                 << (base / "collections").string()
                                 << "\n"
                                    "[web]\n"
                                    "type = none\n"
                                    "[logging]\n"
                                    "level = info\n";
  // Debian's Radicale runs on the system Python; nothing of the user's may reach it.
  Environment env = {{"PATH", "/usr/bin:/bin"},
                     {"HOME", base.string()},
                     {"XDG_CONFIG_HOME", (base / "config.d").string()},
                     {"PYTHONPATH", std::nullopt},
                     {"PYTHONHOME", std::nullopt},
                     {"PYTHONUSERBASE", std::nullopt}};
  server_ = startProgram(
      std::vector<std::string>{"/usr/bin/python3", "-m", "radicale", "--config",
                               (base / "config").string()},
      env);
  // Start-up on a loaded machine can take seconds; the ready line follows the bind.
  if (!server_->WaitForStderr("Radicale server ready", std::chrono::steady_clock::now() + 60s,
                              /*readStdout=*/false))
    return;
  std::smatch found;
  std::string log = server_->StderrText();
  if (std::regex_search(log, found, std::regex(R"(Listening on '\[?127\.0\.0\.1\]?:(\d+)')")))
    port_ = std::stoi(found[1].str());
}

RadicaleServer::~RadicaleServer() {
  if (server_) stopProgram(*server_);
}

std::string RadicaleServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace eventkit::testing
