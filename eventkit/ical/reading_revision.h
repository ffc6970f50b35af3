// The revision of the code that reads iCalendar text and expands series.
#pragma once

namespace eventkit::ical {

// Part of the key under which parsed items are kept between runs: rows made by a helper of
// another revision are dropped, so a fix to the reader reaches items parsed before it. Any
// change that alters what a parse or an expansion gives for some text (an item's fields, its
// zones, its reach) bumps it; changes that alter nothing a row holds leave it.
constexpr int READING_REVISION = 7;

}  // namespace eventkit::ical
