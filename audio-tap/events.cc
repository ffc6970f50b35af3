/*
 * Turns events into lines on standard output, serialising before gOutLock is taken so that the
 * lock covers only the writes.
 */
#include "events.h"

#include <cstdio>

#include "globals.h"
#include "log.h"
#include "teardown.h"

void emit(const nlohmann::json& event) {
  std::string line;
  try {
    line = event.dump();
  } catch (const nlohmann::json::exception& e) {
    logErr("FAILED to serialize event: %s", e.what());
    return;
  }
  // Carried out of the locked block so that teardown starts with gOutLock released; it is not
  // recursive, so an emit on this thread would otherwise deadlock.
  bool failed;
  {
    std::lock_guard<std::mutex> lock(gOutLock);
    size_t written = std::fwrite(line.data(), 1, line.size(), stdout);
    int newline = std::fputc('\n', stdout);
    int flushed = std::fflush(stdout);
    failed = written != line.size() || newline == EOF || flushed != 0;
  }
  if (failed) {
    logErr("stdout write failed — parent is gone; tearing down");
    teardownAndExit();
  }
}

void emitError(const std::string& code, const std::string& message) {
  emit({{"type", "error"}, {"code", code}, {"message", message}});
  logErr("error %s: %s", code.c_str(), message.c_str());
}
