/*
 * Reads and writes the identity and time that follow the keyword on author, committer and tagger
 * lines, and prints times as dates. Decode looks for the angle brackets first and then fills the
 * fields from left to right, stopping at the first part it cannot use. The date is computed with
 * plain integer arithmetic, so the time zone of the machine has no influence.
 */
#include "gitengine/plumbing/object/signature.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/number.h"

namespace gitengine::plumbing::object {
namespace {

// A signed decimal with an optional "+" or "-" and at least one digit.
bool ParseInt(std::string_view s, int64_t& out) {
  auto v = base::ParseInt(s);
  if (v) out = *v;
  return v.has_value();
}

std::string_view TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  // Text of spaces only ends here; going on would hand npos to substr as a start, which throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// "+hhmm" / "-hhmm" of an offset in seconds.
std::string FormatZone(int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  // The sign is printed apart, so the absolute value is divided: -27000 seconds are 450 minutes,
  // printed as "-0730".
  int64_t minutes = std::abs(static_cast<int64_t>(offset)) / 60;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the start to 1 March of year 0, which puts a leap day at the end of the counted year.
  // For z = 0 this gives era 4, yoe 369, doy 306 and mp 10, hence 1 January, and the final
  // correction for January and February makes the year 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string When::String() const {
  // Begins with Thursday because day 0, 1970-01-01, was one.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = Unix + Offset;
  // Division rounds toward zero, so negative times are shifted to round down: local = -1 gives day
  // -1 and second 86399.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  int64_t weekday = ((days % 7) + 7) % 7;
  return fmt::format("{} {} {:02} {:02}:{:02}:{:02} {} {}", kDays[weekday], kMonths[month - 1], day, secs / 3600,
                     secs / 60 % 60, secs % 60, year, FormatZone(Offset));
}

void Signature::Decode(std::string_view b) {
  // The last brackets count, so earlier ones stay in the name: "A <x> <e>" has the name "A <x>".
  size_t open = b.rfind('<');
  size_t close = b.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  Name = std::string(TrimSpaces(b.substr(0, open)));
  Email = std::string(b.substr(open + 1, close - open - 1));

  std::string_view rest = b.substr(close + 1);
  if (rest.size() < 2) return;
  std::string_view time = rest.substr(1);
  size_t space = time.find(' ');
  int64_t seconds;
  if (!ParseInt(time.substr(0, space), seconds)) return;
  // Stored before the zone is looked at, so a time with an unusable zone is kept, with offset 0.
  When = object::When{seconds, 0};
  if (space == std::string_view::npos) return;
  std::string_view zone = time.substr(space + 1);
  if (zone.size() < 5) return;
  int64_t hours, minutes;
  if (!ParseInt(zone.substr(0, 3), hours) || !ParseInt(zone.substr(3, 2), minutes)) return;
  // The hours carry their own sign but the minutes do not. It is taken from the text because "-00"
  // parses to 0: "-0030" must give -1800.
  if (zone[0] == '-') minutes = -minutes;
  When.Offset = static_cast<int32_t>(hours * 3600 + minutes * 60);
}

base::Error Signature::Encode(base::Writer& w) const {
  return base::WriteString(
      w, fmt::format("{} <{}> {} {}", Name, Email, When.Unix < 0 ? 0 : When.Unix, FormatZone(When.Offset)));
}

std::string Signature::String() const { return fmt::format("{} <{}>", Name, Email); }

}  // namespace gitengine::plumbing::object
