#include "zub/util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace zub::util {

namespace {

// Writes `value` as `width` decimal digits ending just before `end`.
void PutDigits(char* end, int value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string UTCString(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(ms);
  const int millis = static_cast<int>((ms - seconds).count());
  // Four-digit years by calendar arithmetic: listings write one time per
  // commit, and formatting each through the C library cost more than the
  // rest of the commit's record.
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  if (const int y = static_cast<int>(date.year()); date.ok() && y >= 0 && y <= 9999) {
    const hh_mm_ss clock(seconds - day);
    std::string out = "0000-00-00T00:00:00.000Z";
    PutDigits(out.data() + 4, y, 4);
    PutDigits(out.data() + 7, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    PutDigits(out.data() + 10, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    PutDigits(out.data() + 13, static_cast<int>(clock.hours().count()), 2);
    PutDigits(out.data() + 16, static_cast<int>(clock.minutes().count()), 2);
    PutDigits(out.data() + 19, static_cast<int>(clock.seconds().count()), 2);
    PutDigits(out.data() + 23, millis, 3);
    return out;
  }
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace zub::util
