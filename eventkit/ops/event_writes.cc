#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

const std::string* nonEmptyText(const json& params, const char* key) {
  const json* value = member(params, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return nullptr;
  return &value->get_ref<const std::string&>();
}

// Removals already made for earlier dates must not wait for a later, unrelated request to
// commit them, so an unreadable date discards them. The event itself is already saved.
void removeExcludedOrDiscard(CalendarStore& store, const json& params,
                             const std::string& itemId, const Calendar& calendar) {
  try {
    removeExcluded(store, params, itemId, calendar);
  } catch (const HelperError&) {
    store.reset();
    throw;
  }
}

}  // namespace

// An event is named by its item identifier, else by its external identifier; the first
// event in the store's order wins, items of other kinds are passed over.
std::optional<Event> resolve(CalendarStore& store, const json& params) {
  if (const std::string* id = nonEmptyText(params, "calendarItemIdentifier")) {
    auto item = store.calendarItemWithIdentifier(*id);
    if (item && item->event) return std::move(item->event);
  }
  if (const std::string* id = nonEmptyText(params, "externalIdentifier")) {
    for (CalendarItem& item : store.calendarItemsWithExternalIdentifier(*id))
      if (item.event) return std::move(item.event);
  }
  return std::nullopt;
}

json createEvent(CalendarStore& store, const json& params) {
  requireFullAccess(store);
  const json* calendarId = member(params, "calendarId");
  std::optional<Calendar> calendar;
  if (calendarId && calendarId->is_string())
    calendar = store.calendarWithIdentifier(calendarId->get<std::string>());
  if (!calendar) throw HelperError("calendar_not_found");
  if (!calendar->allowsContentModifications) throw HelperError("calendar_read_only");

  Event event = store.newEvent();
  event.calendarIdentifier = calendar->calendarIdentifier;
  apply(params, event);
  store.saveEvent(event, Span::futureEvents, true);
  removeExcludedOrDiscard(store, params, event.calendarItemIdentifier, *calendar);
  store.commit();
  return identifiers(event);
}

json updateEvent(CalendarStore& store, const json& params) {
  requireFullAccess(store);
  std::optional<Event> event = resolve(store, params);
  if (!event) throw HelperError("not_found");
  apply(params, *event);
  store.saveEvent(*event, Span::futureEvents, true);
  // The event carries only its calendar's identifier; the query needs the calendar.
  if (event->calendarIdentifier) {
    if (auto calendar = store.calendarWithIdentifier(*event->calendarIdentifier))
      removeExcludedOrDiscard(store, params, event->calendarItemIdentifier, *calendar);
  }
  store.commit();
  return identifiers(*event);
}

json deleteEvent(CalendarStore& store, const json& params) {
  requireFullAccess(store);
  std::optional<Event> event = resolve(store, params);
  if (!event) return {{"deleted", false}, {"notFound", true}};
  store.removeEvent(*event, Span::futureEvents, true);
  return {{"deleted", true}, {"notFound", false}};
}

}  // namespace eventkit
