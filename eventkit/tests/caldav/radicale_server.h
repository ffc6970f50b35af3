// A Radicale CalDAV server of the test's own: 127.0.0.1 on a port the kernel picks, its
// configuration and file storage in a directory the test owns, no authentication (any
// user name logs in and owns the collections under /<user>/).
#pragma once

#include <memory>
#include <string>

#include "child_program.h"

namespace eventkit::testing {

class RadicaleServer {
 public:
  // Starts the server with `dir` for its files and waits until it accepts requests.
  // port() is 0 when it did not come up; log() says why.
  explicit RadicaleServer(const std::string& dir);
  ~RadicaleServer();  // stops the server
  RadicaleServer(const RadicaleServer&) = delete;
  RadicaleServer& operator=(const RadicaleServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/"
  std::string log() { return server_ ? server_->StderrText() : std::string(); }

 private:
  std::unique_ptr<qb::ChildProcess> server_;
  int port_ = 0;
};

}  // namespace eventkit::testing
