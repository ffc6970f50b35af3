/*
 * Speaks just enough HTTP/1.0 over a loopback socket to read and change the items of a calendar
 * server. A request is built as one string, sent on a connection of its own, read until the server
 * closes it and then split into status, headers and body; putCalendar and itemEtags both go
 * through this path. The client keeps only the port and the finished Authorization value, so no
 * request depends on an earlier one. A failed connection shows up as status 0.
 */
#include "dav_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <regex>

namespace eventkit::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A slow server on a loaded machine still answers well within this.
constexpr std::chrono::seconds kRequestDeadline{60};

std::string base64(const std::string& in) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
  }
  // One or two bytes are left over, and padding fills the group to four characters: "a" gives
  // digits 24 and 16, so "YQ==", while "ab" gives "YWI=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Never negative, since poll takes a negative timeout as waiting forever; a passed deadline
// becomes 0, a check without waiting.
int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sends the whole request and reads until the server closes the connection.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // One deadline covers the whole answer, so a server that trickles bytes cannot extend it with
    // each read.
    auto until = Clock::now() + kRequestDeadline;
    size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
      // SIGPIPE would end the test process.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    while (true) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, remainingMs(until));
      if (ready < 0 && errno == EINTR) continue;
      // On a timeout or error, whatever has arrived so far is still returned.
      if (ready <= 0) break;
      char chunk[16384];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

HttpResponse parseResponse(const std::string& raw) {
  HttpResponse response;
  size_t headEnd = raw.find("\r\n\r\n");
  // An empty or cut-off head leaves the default response with status 0.
  if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return response;
  size_t space = raw.find(' ');
  // In "HTTP/1.0 207 Multi-Status" the first space is at 8; atoi starts at 9 and stops at the next
  // space, giving 207.
  response.status = std::atoi(raw.c_str() + space + 1);
  size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    // Always found: the last header line ends at headEnd itself, where the blank line's marker
    // begins.
    size_t lineEnd = raw.find("\r\n", at);
    std::string line = raw.substr(at, lineEnd - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t valueStart = line.find_first_not_of(' ', colon + 1);
      // A header that occurs more than once keeps its last value.
      response.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    at = lineEnd + 2;
  }
  response.body = raw.substr(headEnd + 4);
  auto length = response.headers.find("content-length");
  // Only ever shortens the body; one that arrived incomplete stays short and is not padded.
  if (length != response.headers.end())
    response.body.resize(std::min(response.body.size(), std::stoul(length->second)));
  return response;
}

}  // namespace

DavClient::DavClient(int port, std::string user, std::string password)
    : port_(port), authorization_("Basic " + base64(user + ":" + password)) {}

HttpResponse DavClient::request(const std::string& method, const std::string& path,
                                const std::string& body,
                                const std::map<std::string, std::string>& headers) {
  // HTTP/1.0 without keep-alive: one connection per request, the end of the answer is
  // the end of the connection.
  std::string text = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                     std::to_string(port_) + "\r\nAuthorization: " + authorization_ +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + body;
  return parseResponse(exchange(port_, text));
}

HttpResponse DavClient::putCalendar(const std::string& path, const std::string& ics,
                                    const std::string& ifMatch) {
  std::map<std::string, std::string> headers = {
      {"Content-Type", "text/calendar; charset=utf-8"}};
  // With "If-None-Match: *" the server refuses the write if the item already exists, so an empty
  // ifMatch can only create. If-Match refuses it when the item has changed since that ETag was
  // read.
  if (ifMatch.empty()) headers["If-None-Match"] = "*";
  else headers["If-Match"] = ifMatch;
  return request("PUT", path, ics, headers);
}

std::map<std::string, std::string> DavClient::itemEtags(const std::string& collection) {
  HttpResponse answer = request(
      "PROPFIND", collection,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>",
      {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}});
  std::map<std::string, std::string> etags;
  // 207 is Multi-Status, the success answer to PROPFIND. Any other status returns an empty map,
  // which looks the same as an empty collection.
  if (answer.status != 207) return etags;
  // The server may use any namespace prefix for DAV: elements.
  static const std::regex kResponse(R"(<(?:\w+:)?response\b[^>]*>([\s\S]*?)</(?:\w+:)?response>)");
  static const std::regex kHref(R"(<(?:\w+:)?href\b[^>]*>([^<]*)<)");
  static const std::regex kEtag(R"(<(?:\w+:)?getetag\b[^>]*>([^<]*)<)");
  for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), kResponse);
       it != std::sregex_iterator(); ++it) {
    std::string part = (*it)[1].str();
    std::smatch href, etag;
    // Depth 1 also reports the collection itself. It is skipped by exact text, so `collection`
    // must be spelled as the server writes its href, including the trailing slash.
    if (!std::regex_search(part, href, kHref) || href[1].str() == collection) continue;
    std::regex_search(part, etag, kEtag);
    // An item without an ETag stays in the map with an empty value.
    std::string value = etag.empty() ? "" : etag[1].str();
    // ETags are quoted strings; XML writes the quotes as entities or as they are.
    for (size_t at; (at = value.find("&quot;")) != std::string::npos;) value.replace(at, 6, "\"");
    etags[href[1].str()] = value;
  }
  return etags;
}

std::string unfoldICalendar(std::string text) {
  // The CRLF forms go first, because the bare "\n " pass would leave a stray "\r" in the joined
  // text. "Lon\r\n g" loses three characters and becomes "Long".
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  for (size_t at; (at = text.find("\r\n\t")) != std::string::npos;) text.erase(at, 3);
  for (size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
  for (size_t at; (at = text.find("\n\t")) != std::string::npos;) text.erase(at, 2);
  return text;
}

}  // namespace eventkit::testing
