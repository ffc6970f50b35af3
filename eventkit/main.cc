// quillbeam-eventkit: the user's calendars for the host, as newline-delimited JSON on
// standard input and output.
#include <csignal>
#include <thread>

#include "change_notifier.h"
#include "request_loop.h"

int main() {
  using namespace eventkit;
  // A parent that closes our output must not kill us in the middle of a store write;
  // failed writes are ignored and we end when input ends.
  std::signal(SIGPIPE, SIG_IGN);

  store = openDefaultStore();
  changeQueue = std::make_unique<SerialQueue>("quillbeam.eventkit.changed");
  store->setChangedCallback(storeChanged);
  work = std::make_unique<SerialQueue>("quillbeam.eventkit.work");

  std::thread reader(readRequests);
  reader.join();

  // Every queued request has been answered. Stop in the order that keeps each piece's
  // users alive: the work queue (an access completion may still post to it), the store
  // (its threads may still notify changeQueue), then the change queue, whose pending
  // event line is dropped.
  work->stop();
  store.reset();
  changeQueue->stop();
  return 0;
}
