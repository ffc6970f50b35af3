// Reads and writes a CalDAV server directly over HTTP, as another of the user's devices
// would, so the tests see the server's state and not the files behind it.
#pragma once

#include <map>
#include <string>

namespace eventkit::testing {

struct HttpResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class DavClient {
 public:
  // A client of the server on 127.0.0.1:`port`, logged in as `user`.
  DavClient(int port, std::string user, std::string password);

  HttpResponse request(const std::string& method, const std::string& path,
                       const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {});

  HttpResponse get(const std::string& path) { return request("GET", path); }
  // Creates or replaces an item; `ifMatch` is the ETag the writer last saw ("*" for any,
  // empty for none), as a careful client sends it.
  HttpResponse putCalendar(const std::string& path, const std::string& ics,
                           const std::string& ifMatch);
  // The items of a collection by href, with their ETags, from one PROPFIND.
  std::map<std::string, std::string> itemEtags(const std::string& collection);

 private:
  int port_;
  std::string authorization_;
};

// An iCalendar text with its folded lines joined again.
std::string unfoldICalendar(std::string text);

}  // namespace eventkit::testing
