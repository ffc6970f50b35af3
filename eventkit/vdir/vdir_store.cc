#include "vdir_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "atomic_file.h"

namespace eventkit::vdir {

VdirStore::VdirStore(std::string root)
    : root_(std::move(root)), watcher_(std::make_unique<TreeWatcher>(root_)) {}

VdirStore::~VdirStore() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(accessMutex_);
    threads.swap(accessThreads_);
  }
  for (auto& thread : threads) thread.join();
  watcher_.reset();
}

AccessStatus VdirStore::authorizationStatus() { return readAccessStatus(root_); }

void VdirStore::requestFullAccess(
    std::function<void(bool granted, std::optional<std::string> error)> completion) {
  std::lock_guard<std::mutex> lock(accessMutex_);
  accessThreads_.emplace_back([root = root_, completion = std::move(completion)] {
    std::optional<std::string> error;
    try {
      // There is no prompt: the host asks only when its user chose to connect calendars.
      if (readAccessStatus(root) == AccessStatus::notDetermined) grantFullAccess(root);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    completion(readAccessStatus(root) == AccessStatus::fullAccess, error);
  });
}

void VdirStore::setChangedCallback(std::function<void()> onChanged) {
  watcher_->setCallback(std::move(onChanged));
}

void VdirStore::reset() {
  pending_.clear();
  scanned_ = false;
}

void VdirStore::refresh() {
  if (!scanned_ || watcher_->takeChanges()) rescan();
}

void VdirStore::rescan() {
  std::vector<CachedCalendar> fresh;
  for (auto& directory : listCalendarDirectories(root_)) {
    CachedCalendar calendar;
    calendar.directory = std::move(directory);
    fresh.push_back(std::move(calendar));
  }
  calendars_ = std::move(fresh);
  scanned_ = true;
}

VdirStore::CachedCalendar* VdirStore::findCalendar(const std::string& id) {
  if (!splitIdentifier(id, 2)) return nullptr;
  for (auto& calendar : calendars_)
    if (calendar.directory.calendar.calendarIdentifier == id) return &calendar;
  return nullptr;
}

std::vector<Calendar> VdirStore::calendars() {
  refresh();
  std::vector<Calendar> result;
  for (const auto& calendar : calendars_) result.push_back(calendar.directory.calendar);
  return result;
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
  refresh();
  auto id = readDefaultCalendarIdentifier(root_);
  if (!id) return std::nullopt;
  return calendarWithIdentifier(*id);
}

std::optional<Calendar> VdirStore::calendarWithIdentifier(const std::string& id) {
  refresh();
  if (auto* calendar = findCalendar(id)) return calendar->directory.calendar;
  return std::nullopt;
}

std::vector<Event> VdirStore::eventsMatching(Instant, Instant, const std::vector<Calendar>&) {
  return {};
}

std::optional<CalendarItem> VdirStore::calendarItemWithIdentifier(const std::string&) {
  return std::nullopt;
}

std::vector<CalendarItem> VdirStore::calendarItemsWithExternalIdentifier(const std::string&) {
  return {};
}

Event VdirStore::newEvent() { return Event{}; }

void VdirStore::saveEvent(Event&, Span, bool) { throw StoreError("saving is not available yet"); }

void VdirStore::removeEvent(const Event&, Span, bool) {
  throw StoreError("removing is not available yet");
}

void VdirStore::commit() {}

}  // namespace eventkit::vdir

namespace eventkit {
std::unique_ptr<CalendarStore> openDefaultStore() {
  return std::make_unique<vdir::VdirStore>(vdir::storeRootFromEnvironment());
}
}  // namespace eventkit
