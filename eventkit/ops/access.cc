// Calendar access: the status names and the guard every calendar operation runs first.
#include "operations.h"
#include "protocol/helper_error.h"

namespace eventkit {

std::string authorizationName(CalendarStore& store) {
  switch (store.authorizationStatus()) {
    case AccessStatus::notDetermined: return "notDetermined";
    case AccessStatus::restricted: return "restricted";
    case AccessStatus::denied: return "denied";
    case AccessStatus::fullAccess: return "fullAccess";
    case AccessStatus::writeOnly: return "writeOnly";
  }
  return "denied";  // a status this helper does not know
}

void requireFullAccess(CalendarStore& store) {
  if (store.authorizationStatus() != AccessStatus::fullAccess) throw HelperError("no_access");
}

}  // namespace eventkit
