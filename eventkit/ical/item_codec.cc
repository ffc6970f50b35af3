/*
 * Turns a ParsedItem into one flat byte string and rebuilds it from those bytes. The encoder first
 * gathers the definitions of zones known only from the file, then writes the version, that zone
 * table and the item; the decoder reads in the same order and places each zoned time as it meets
 * it. No field carries a tag, so a change to the order or kind of a write needs the same change on
 * the reading side. Read failures collect in one flag that is judged at the end of decoding, so
 * values read before then may be meaningless.
 */
#include "item_codec.h"

#include <libical/ical.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "recurrence.h"
#include "zones.h"

namespace eventkit::ical {
namespace {

// Raised whenever the layout below changes: bytes of another layout never decode.
constexpr std::uint8_t FORMAT_VERSION = 2;
// Items nest once (a file's further UIDs); deeper nesting is not an encoding of ours.
constexpr int MAX_DEPTH = 1;

class Writer {
 public:
  // Seven bits go into each byte, lowest group first, with the high bit set on all but the last.
  // 300 becomes 0xAC 0x02: its low seven bits are 0x2C, marked as continued, and 2 remains. Zero
  // still takes one byte.
  void unsignedNumber(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  // The right shift by 63 gives all ones for a negative number and so flips every bit: -1 is
  // written as 1, 1 as 2 and -2 as 3.
  void signedNumber(std::int64_t value) {
    // Zigzag, so small negative numbers stay short.
    unsignedNumber((static_cast<std::uint64_t>(value) << 1) ^
                   static_cast<std::uint64_t>(value >> 63));
  }
  void flag(bool value) { out_.push_back(value ? '\1' : '\0'); }
  // The length goes first, so the text may hold any byte, NUL included, and needs no terminator.
  void text(std::string_view value) {
    unsignedNumber(value.size());
    out_.append(value);
  }
  // The flag keeps an absent text apart from an empty one.
  void optionalText(const std::optional<std::string>& value) {
    flag(value.has_value());
    if (value) text(*value);
  }
  // The bit pattern goes out low byte first whatever the machine's byte order, so the exact value
  // comes back. It takes eight bytes with no length before them.
  void real(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  // Moves the buffer out, so this must be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every read checks its bounds; the first failure makes every later read fail too.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == in_.size(); }
  // Lets the decoder reject a value that was read properly but makes no sense, through the same
  // flag as a read past the end.
  void fail() { ok_ = false; }

  // The shift runs 0, 7 and so on to 63, so at most ten bytes are taken. Running out of input, or
  // a tenth byte that still announces another, ends in the failure below. The 0 returned then is
  // also a valid number: only ok() tells them apart.
  std::uint64_t unsignedNumber() {
    std::uint64_t value = 0;
    for (int shift = 0; ok_ && shift < 64; shift += 7) {
      if (pos_ >= in_.size()) break;
      auto byte = static_cast<std::uint8_t>(in_[pos_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    ok_ = false;
    return 0;
  }
  // Undoes the zigzag: raw 3 gives 1 ^ -1, which is -2.
  std::int64_t signedNumber() {
    std::uint64_t raw = unsignedNumber();
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
  }
  // A byte other than 0 or 1 is refused, which catches many cases where reading has slipped out of
  // step with the layout.
  bool flag() {
    if (!ok_ || pos_ >= in_.size() || static_cast<std::uint8_t>(in_[pos_]) > 1) {
      ok_ = false;
      return false;
    }
    return in_[pos_++] == '\1';
  }
  std::string text() {
    std::uint64_t size = unsignedNumber();
    // Compared with the bytes left rather than as pos_ + size, which a huge size could wrap
    // around. The subtraction cannot wrap because pos_ never passes the end.
    if (!ok_ || size > in_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string value(in_.substr(pos_, size));
    pos_ += size;
    return value;
  }
  std::optional<std::string> optionalText() {
    if (!flag()) return std::nullopt;
    return text();
  }
  double real() {
    if (!ok_ || in_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[pos_++])) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // A count of elements that each take at least one byte: never more than the bytes left,
  // so a damaged count cannot make a decoder reserve or loop without end.
  size_t count() {
    std::uint64_t value = unsignedNumber();
    if (!ok_ || value > in_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    return static_cast<size_t>(value);
  }

 private:
  // A view: the caller's bytes must outlive the Reader.
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- encoding ----

class ItemEncoder {
 public:
  // Zones are collected before anything is written because their table comes ahead of the item.
  // The table is not cleared afterwards, so an encoder serves one item.
  std::string encode(const ParsedItem& item) {
    collectZones(item);
    Writer out;
    out.unsignedNumber(FORMAT_VERSION);
    out.unsignedNumber(embedded_.size());
    for (const auto& [tzid, definition] : embedded_) {
      out.text(tzid);
      out.text(definition);
    }
    writeItem(out, item);
    return out.take();
  }

 private:
  // A zone the system database knows needs only its TZID. For the others the first definition met
  // under a TZID is kept, and later times with the same TZID add nothing.
  void collectZone(const IcsTime& time) {
    if (time.kind == IcsTime::Kind::zoned && !time.zone && time.embedded &&
        !embedded_.count(time.tzid))
      embedded_.emplace(time.tzid, time.embedded->definition());
  }
  // Must visit every time that writeEvent writes. A file-only zone missed here would have no
  // definition on decoding, and the whole item would be refused.
  void collectZones(const VEventData& data) {
    if (data.recurrenceId) collectZone(*data.recurrenceId);
    collectZone(data.start);
    if (data.end) collectZone(*data.end);
    for (const auto& time : data.exdates) collectZone(time);
    for (const auto& time : data.rdates) collectZone(time);
    for (const auto& time : data.rdateEnds)
      if (time) collectZone(*time);
  }
  // Nested items add to the same table, so a zone shared by several UIDs is stored once.
  void collectZones(const ParsedItem& item) {
    if (item.master) collectZones(*item.master);
    for (const auto& override : item.overrides) collectZones(override);
    for (const auto& other : item.otherUids) collectZones(other);
  }

  // The wall-clock reading is stored, not an instant, so the zone's rules are applied again after
  // decoding. The numbers of the Kind enumerators are part of the layout: reordering them changes
  // what stored bytes mean.
  static void writeTime(Writer& out, const IcsTime& time) {
    out.unsignedNumber(static_cast<std::uint64_t>(time.kind));
    out.signedNumber(time.wall.time_since_epoch().count());
    if (time.kind == IcsTime::Kind::zoned) out.text(time.tzid);
  }
  // The order of the writes here is the layout that readEvent follows step by step.
  static void writeEvent(Writer& out, const VEventData& data) {
    out.flag(data.recurrenceId.has_value());
    if (data.recurrenceId) writeTime(out, *data.recurrenceId);
    out.flag(data.thisAndFuture);
    writeTime(out, data.start);
    out.flag(data.end.has_value());
    if (data.end) writeTime(out, *data.end);
    out.flag(data.duration.has_value());
    if (data.duration) {
      out.signedNumber(data.duration->days.count());
      out.signedNumber(data.duration->exact.count());
    }
    out.optionalText(data.title);
    out.optionalText(data.location);
    out.optionalText(data.notes);
    out.signedNumber(data.status);
    // The rules the Event type can express are derived from these texts again on decoding.
    out.unsignedNumber(data.rrules.size());
    for (const auto& rule : data.rrules) out.text(rule);
    out.unsignedNumber(data.exdates.size());
    for (const auto& time : data.exdates) writeTime(out, time);
    out.unsignedNumber(data.rdates.size());
    for (const auto& time : data.rdates) writeTime(out, time);
    // rdateEnds may be shorter than rdates, so one flag is written per RDATE and no count. Three
    // RDATEs with an end only for the first give the flags 1, 0, 0, and the decoded list has three
    // entries, two of them empty.
    for (size_t i = 0; i < data.rdates.size(); ++i) {
      const bool hasEnd = i < data.rdateEnds.size() && data.rdateEnds[i];
      out.flag(hasEnd);
      if (hasEnd) writeTime(out, *data.rdateEnds[i]);
    }
    out.unsignedNumber(data.alarms.size());
    for (const auto& alarm : data.alarms) {
      out.flag(alarm.relatedToEnd);
      out.flag(alarm.alarm.relativeOffset.has_value());
      if (alarm.alarm.relativeOffset) out.real(*alarm.alarm.relativeOffset);
      out.flag(alarm.alarm.absoluteDate.has_value());
      if (alarm.alarm.absoluteDate) out.signedNumber(alarm.alarm.absoluteDate->time_since_epoch().count());
    }
  }
  static void writeItem(Writer& out, const ParsedItem& item) {
    out.text(item.uid);
    out.flag(item.hasEvent);
    out.flag(item.master.has_value());
    if (item.master) writeEvent(out, *item.master);
    out.unsignedNumber(item.overrides.size());
    for (const auto& override : item.overrides) writeEvent(out, override);
    out.unsignedNumber(item.otherUids.size());
    for (const auto& other : item.otherUids) writeItem(out, other);
  }

  std::map<std::string, std::string> embedded_;  // TZID -> VTIMEZONE text
};

// ---- decoding ----

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// Accepts a bare VTIMEZONE or one inside another component, and gives null when the text holds
// neither. The component found belongs to the parsed tree, which is freed on return.
std::shared_ptr<const EmbeddedZone> zoneFromDefinition(const std::string& definition) {
  ComponentPtr root{icalparser_parse_string(definition.c_str())};
  if (!root) return nullptr;
  icalcomponent* vtimezone = icalcomponent_isa(root.get()) == ICAL_VTIMEZONE_COMPONENT
                                 ? root.get()
                                 : icalcomponent_get_first_component(root.get(), ICAL_VTIMEZONE_COMPONENT);
  return vtimezone ? EmbeddedZone::fromComponent(vtimezone) : nullptr;
}

class ItemDecoder {
 public:
  explicit ItemDecoder(std::string_view bytes) : in_(bytes) {}

  // The version is checked before anything else is interpreted. Failures are judged once at the
  // end, and bytes left over count as one, since they mean the layout was not followed.
  std::optional<ParsedItem> decode() {
    if (in_.unsignedNumber() != FORMAT_VERSION) return std::nullopt;
    for (size_t n = in_.count(); in_.ok() && n > 0; --n) {
      std::string tzid = in_.text();
      // Kept as text and parsed only when a time names the zone and the system database lacks it.
      definitions_[tzid] = in_.text();
    }
    ParsedItem item = readItem(0);
    if (!in_.ok() || !in_.atEnd()) return std::nullopt;
    return item;
  }

 private:
  // Places a zoned time as the reader does: the system database first, then the file's own
  // VTIMEZONE. A TZID that neither defines any more fails the whole item.
  void place(IcsTime& time) {
    if (const date::time_zone* zone = findSystemZone(time.tzid)) {
      time.zone = zone;
      return;
    }
    auto known = embedded_.find(time.tzid);
    // Null results are remembered too, so a zone is built at most once per item, and times with
    // the same TZID share one EmbeddedZone.
    if (known == embedded_.end()) {
      auto definition = definitions_.find(time.tzid);
      known = embedded_
                  .emplace(time.tzid, definition == definitions_.end()
                                          ? nullptr
                                          : zoneFromDefinition(definition->second))
                  .first;
    }
    if (!known->second) in_.fail();
    time.embedded = known->second;
  }
  IcsTime readTime() {
    IcsTime time;
    auto kind = in_.unsignedNumber();
    // The cast below still takes a bad kind, but the failure is sticky and decode() then discards
    // the item.
    if (kind > static_cast<std::uint64_t>(IcsTime::Kind::zoned)) in_.fail();
    time.kind = static_cast<IcsTime::Kind>(kind);
    time.wall = date::local_seconds{std::chrono::seconds{in_.signedNumber()}};
    if (time.kind == IcsTime::Kind::zoned && in_.ok()) {
      time.tzid = in_.text();
      if (in_.ok()) place(time);
    }
    return time;
  }
  std::vector<IcsTime> readTimes() {
    std::vector<IcsTime> times;
    for (size_t n = in_.count(); in_.ok() && n > 0; --n) times.push_back(readTime());
    return times;
  }
  VEventData readEvent() {
    VEventData data;
    if (in_.flag()) data.recurrenceId = readTime();
    data.thisAndFuture = in_.flag();
    data.start = readTime();
    if (in_.flag()) data.end = readTime();
    if (in_.flag()) {
      NominalDuration duration;
      duration.days = date::days{in_.signedNumber()};
      duration.exact = std::chrono::seconds{in_.signedNumber()};
      data.duration = duration;
    }
    data.title = in_.optionalText();
    data.location = in_.optionalText();
    data.notes = in_.optionalText();
    data.status = static_cast<int>(in_.signedNumber());
    // The start has to be read before this, as converting a rule needs it. A rule ruleFromText
    // cannot express stays in rrules alone, so rules may be shorter and the two must not be
    // matched by index.
    for (size_t n = in_.count(); in_.ok() && n > 0; --n) {
      data.rrules.push_back(in_.text());
      if (!in_.ok()) break;
      if (auto converted = ruleFromText(data.rrules.back(), data.start))
        data.rules.push_back(*converted);
    }
    data.exdates = readTimes();
    data.rdates = readTimes();
    for (size_t i = 0; in_.ok() && i < data.rdates.size(); ++i)
      data.rdateEnds.push_back(in_.flag() ? std::optional<IcsTime>(readTime()) : std::nullopt);
    for (size_t n = in_.count(); in_.ok() && n > 0; --n) {
      IcsAlarm alarm;
      alarm.relatedToEnd = in_.flag();
      if (in_.flag()) alarm.alarm.relativeOffset = in_.real();
      if (in_.flag()) alarm.alarm.absoluteDate = Instant{std::chrono::milliseconds{in_.signedNumber()}};
      data.alarms.push_back(alarm);
    }
    return data;
  }
  ParsedItem readItem(int depth) {
    ParsedItem item;
    item.uid = in_.text();
    item.hasEvent = in_.flag();
    if (in_.flag()) item.master = readEvent();
    for (size_t n = in_.count(); in_.ok() && n > 0; --n) item.overrides.push_back(readEvent());
    size_t others = in_.count();
    // The outer item is at depth 0 and may hold others; those are at depth 1 and may hold none.
    // This also bounds the recursion on damaged bytes.
    if (others > 0 && depth >= MAX_DEPTH) in_.fail();
    for (; in_.ok() && others > 0; --others) item.otherUids.push_back(readItem(depth + 1));
    return item;
  }

  Reader in_;
  std::map<std::string, std::string> definitions_;
  std::map<std::string, std::shared_ptr<const EmbeddedZone>> embedded_;
};

}  // namespace

std::string encodeItem(const ParsedItem& item) { return ItemEncoder().encode(item); }

std::optional<ParsedItem> decodeItem(std::string_view bytes) {
  try {
    return ItemDecoder(bytes).decode();
  } catch (const std::exception&) {
    // A rule text the recurrence reader refuses: not bytes this version wrote.
    return std::nullopt;
  }
}

// The parts are joined into one string for comparing as a whole, so a change in a single part
// makes it differ. A missing zone database or process zone is recorded as "none" rather than
// raised.
std::string codecEnvironment() {
  std::string environment = "item-format " + std::to_string(FORMAT_VERSION);
  try {
    environment += "; tzdb " + date::get_tzdb().version;
  } catch (const std::exception&) {
    environment += "; tzdb none";
  }
  // Both versions are macros joined at compile time, so they name the headers this was built with,
  // not a library loaded later.
  environment += "; icu " U_ICU_VERSION "; libical " ICAL_VERSION;
  const date::time_zone* zone = processZone();
  environment += "; zone " + (zone ? zone->name() : std::string("none"));
  return environment;
}

}  // namespace eventkit::ical
