// quillbeam-audio-tap: captures the sound other applications play, for the host application
// that starts it. Commands arrive as JSON lines on standard input, events leave as JSON lines
// on standard output, diagnostics go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "capture.h"
#include "command_loop.h"
#include "device_uid.h"
#include "events.h"
#include "log.h"
#include "monitor.h"
#include "poll_queue.h"
#include "signals.h"
#include "system_version.h"
#include "teardown.h"

int main() {
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);  // every event is flushed by emit

  gSelfPid = ::getpid();
  gHostPid = ::getppid();
  const char* hostBundle = std::getenv("QUILLBEAM_HOST_BUNDLE_ID");
  if (hostBundle && *hostBundle) gHostBundleId = hostBundle;
  const char* channel = std::getenv("QUILLBEAM_AUDIOTAP_CHANNEL");
  gDeviceUID = deriveDeviceUID(channel);
  logErr("starting: pid %d, parent pid %d, host bundle %s", gSelfPid, gHostPid,
         gHostBundleId ? gHostBundleId->c_str() : "(resolved from parent at first poll)");
  logErr("device UID: %s (channel %s=%s)", gDeviceUID.c_str(), "QUILLBEAM_AUDIOTAP_CHANNEL",
         channel ? channel : "(unset)");

  coreaudio::SystemVersion version = coreaudio::runningSystemVersion();
  if (!coreaudio::supportsProcessTaps(version)) {
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "Core Audio process taps require macOS 14.2 or later; this system is %ld.%ld.%ld",
                  version.major, version.minor, version.patch);
    emit({{"type", "hello"}, {"version", 1}, {"supported", false}, {"reason", reason}});
    logErr("%s — exiting 0", reason);
    return 0;
  }

  std::atexit(atExitTeardown);
  installSignalHandling();
  sweepStaleDevices();
  emit({{"type", "hello"}, {"version", 1}, {"supported", true}, {"reason", ""}});

  {
    PollQueue poll(std::chrono::milliseconds(500), std::chrono::milliseconds(100), pollProcesses);
    runCommandLoop();
    logErr("stdin closed — destroying device and tap, then exiting");
    poll.stop();  // no poll may re-tap after the teardown below
  }
  teardownEverything();
  return 0;
}
