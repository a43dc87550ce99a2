#include "zub/util/time.h"

namespace zub::util {

namespace {

// Writes `value` as `width` decimal digits ending just before `end`.
void PutDigits(char* end, int value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

}  // namespace

// By calendar arithmetic: listings write one time per commit, and formatting
// each through the C library and fmt cost more than the rest of its record.
// The clock's range (years 1677 to 2262) always has four-digit years.
std::string UTCString(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(ms);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  std::string out = "0000-00-00T00:00:00.000Z";
  PutDigits(out.data() + 4, static_cast<int>(date.year()), 4);
  PutDigits(out.data() + 7, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  PutDigits(out.data() + 10, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  PutDigits(out.data() + 13, static_cast<int>(clock.hours().count()), 2);
  PutDigits(out.data() + 16, static_cast<int>(clock.minutes().count()), 2);
  PutDigits(out.data() + 19, static_cast<int>(clock.seconds().count()), 2);
  PutDigits(out.data() + 23, static_cast<int>((ms - seconds).count()), 3);
  return out;
}

}  // namespace zub::util
