#include "foundation/zip/header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace foundation::zip {
namespace {

TEST(DetectUTF8, ValidityAndNeed) {
  struct Case {
    std::string text;
    bool valid, require;
  };
  const Case kCases[] = {
      {"manifest", true, false},
      {"a~b", true, true},                 // 0x7E is outside the safe range
      {"a\\b", true, true},                // so is the backslash
      {"a}b", true, false},                // 0x7D is the last safe code point
      {"tab\there", true, true},           // control characters
      {"caf\xc3\xa9", true, true},         // é
      {"\xf0\x9f\x98\x80", true, true},    // U+1F600
      {"\xff", false, false},              // not a UTF-8 byte
      {"\xc3", false, false},              // cut short
      {"\xc0\xaf", false, false},          // overlong
      {"\xed\xa0\x80", false, false},      // surrogate half
      {"\xf4\x90\x80\x80", false, false},  // beyond U+10FFFF
      {"", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DetectUTF8(c.text), std::make_pair(c.valid, c.require));
  }
}

TEST(MsDosTime, ConversionBothWays) {
  struct Case {
    uint16_t date, time;
    int64_t unix_seconds;
  };
  const Case kCases[] = {
      {0, 0, 312768000},                                              // 1979-11-30: month 0, day 0 carry back
      {(40 << 9) | (2 << 5) | 29, (13 << 11) | (14 << 5) | 29, 1582982098},  // 2020-02-29 13:14:58
      {(1 << 9) | (1 << 5) | 1, 0, 347155200},                        // 1981-01-01
      {(0 << 9) | (13 << 5) | 1, 0, 347155200},                       // month 13 carries into the next year
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unix_seconds);
    EXPECT_EQ(MsDosTimeToTime(c.date, c.time).unix_seconds, c.unix_seconds);
  }
  // Fields come from the time's own zone, with no conversion to UTC.
  const Time local{.unix_seconds = 1582982098, .offset_seconds = -5 * 3600};
  EXPECT_EQ(TimeToMsDosTime(local), std::make_pair(uint16_t{(40 << 9) | (2 << 5) | 29}, uint16_t{(8 << 11) | (14 << 5) | 29}));
}

TEST(TimeZone, RoundsAndLimits) {
  using namespace std::chrono;
  struct Case {
    nanoseconds offset;
    int32_t zone;
  };
  const Case kCases[] = {
      {hours(2), 7200},
      {hours(2) + minutes(7), 7200},
      {minutes(7) + seconds(30), 900},  // halfway goes away from zero
      {-(minutes(7) + seconds(30)), -900},
      {hours(5) + minutes(45), 20700},
      {hours(-12), -43200},
      {hours(-12) - minutes(8), 0},
      {hours(14), 50400},
      {hours(15), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(TimeZone(c.offset), c.zone);
  }
}

TEST(FileHeader, ModesAndFileInfo) {
  struct Case {
    std::string name;
    uint16_t creator;
    uint32_t attrs;
    FileMode mode;
  };
  const Case kCases[] = {
      {"d", 0x0000, 0x11, kModeDir | 0555},  // MS-DOS read-only directory
      {"f", 0x0b00, 0x00, 0666},             // NTFS file
      {"f", 0x0300, 0100644u << 16, 0644},
      {"l", 0x1300, 0120777u << 16, kModeSymlink | 0777},
      {"s", 0x0300, 0104755u << 16, kModeSetuid | 0755},
      {"d/", 0x0a00, 0, kModeDir},  // another host: only the trailing slash counts
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileHeader h;
    h.Name = c.name;
    h.CreatorVersion = c.creator;
    h.ExternalAttrs = c.attrs;
    EXPECT_EQ(h.Mode(), c.mode);
  }

  // SetMode and Mode agree for every kind of file.
  for (FileMode mode : {FileMode{0644}, kModeDir | 0755, kModeSymlink | 0777, kModeNamedPipe | 0600,
                        kModeSocket | 0700, kModeDevice | 0660, kModeDevice | kModeCharDevice | 0660,
                        kModeSetgid | kModeSticky | 0444}) {
    FileHeader h;
    h.Name = "x";
    h.SetMode(mode);
    EXPECT_EQ(h.Mode(), mode) << std::oct << mode;
    EXPECT_EQ(h.CreatorVersion >> 8, 3);
    EXPECT_EQ((h.ExternalAttrs & 0x01) != 0, (mode & 0200) == 0);
  }

  FileHeader h;
  h.Name = "a/b/";
  h.UncompressedSize64 = 7;
  h.ModifiedDate = (40 << 9) | (1 << 5) | 1;
  const HeaderFileInfo info = h.FileInfo();
  EXPECT_EQ(info.Name, "b");
  EXPECT_TRUE(info.IsDir);
  EXPECT_EQ(info.Size, 7u);
  EXPECT_EQ(info.ModTime.unix_seconds, 1577836800);
  EXPECT_EQ(info.Sys, &h);
  h.Name = "";
  EXPECT_EQ(h.FileInfo().Name, ".");

  h.SetModTime(Time{.unix_seconds = 1577836800 + 61, .offset_seconds = 3600});
  EXPECT_EQ(h.Modified, (Time{.unix_seconds = 1577836800 + 61}));
  EXPECT_EQ(h.ModifiedTime, (1 << 5) | 0);
}

}  // namespace
}  // namespace foundation::zip
