// The text form: the example layout byte for byte, round trips, and the
// failures of malformed texts.
#include "zub/objhistory/serialize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zub/objhistory/internal/doc_repo_test.h"

namespace zub::objhistory {
namespace {

// The offset is fixed at 0, while a time read back carries the local zone's offset, so tests that
// set no zone compare such times through Seconds.
store::storeapi::Timestamp At(int64_t seconds) {
  return {std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), 0};
}

// Object is filled by position below, so the arguments keep its field order. Five of the six are
// strings: two swapped ones still compile and show only as a wrong key or text.
ObjectPtr Record(std::string file_id, std::string id, std::string type, std::string sha, int64_t seconds,
                 std::string guess) {
  return std::make_shared<const Object>(
      Object{std::move(file_id), std::move(id), std::move(type), std::move(sha), At(seconds), std::move(guess)});
}

// ReadBack reads the text when a checked record's key differs from its Ref, so records are filed
// under their own Ref here. The move is only a cast at this point: the pointer is emptied inside
// emplace, after Ref has been called.
void Add(History& h, ObjectPtr o) { h.Objects.emplace(o->Ref(), std::move(o)); }

// Rounds down, as WholeSeconds in serialize.cpp does for the written time: half a second before
// 1970 gives -1, not 0.
int64_t Seconds(const store::storeapi::Timestamp& t) {
  return std::chrono::floor<std::chrono::seconds>(t.When.time_since_epoch()).count();
}

// Project P at S2: file F last changed at S1 (guess S1), its page G at S2 (guess S1).
History Example() {
  History h;
  h.ProjectID = "P";
  h.SHA = "S2";
  Add(h, Record("F", "F", "file", "S1", 100, "S1"));
  Add(h, Record("F", "G", "page", "S2", 160, "S1"));
  return h;
}

// Offsets count bytes from the start of the text. The first line with its line feed fills 0 to 8,
// so S1 starts at 9; "S1,100;" is 7 bytes long, so S2 starts at 16; its entry ends at 22, the line
// feed is 23, and F's entry starts at 24. F thus has 9 for both SHA and guess, and G has 16, 24
// and 9. A longer project id or SHA shifts these numbers.
constexpr std::string_view kExample = "p:P,s:S2\nS1,100;S2,160;\nF,9,9;\npage,G,16,24,9;";

TEST(Serialize, TheExampleByteForByteAndBack) {
  auto text = Serialize(Example());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, kExample);
  EXPECT_EQ(text->size(), 46u);

  auto back = Deserialize(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const History& h = **back;
  EXPECT_EQ(h.ProjectID, "P");
  EXPECT_EQ(h.SHA, "S2");
  EXPECT_FALSE(h.Complete);
  ASSERT_EQ(h.Objects.size(), 2u);
  const Object& file = *h.Objects.at("f:F");
  EXPECT_EQ(file.FileID, "F");
  EXPECT_EQ(file.ObjectType, "file");
  EXPECT_EQ(file.SHA, "S1");
  EXPECT_EQ(Seconds(file.Time), 100);
  EXPECT_EQ(file.NextSHAGuess, "S1");
  const Object& page = *h.Objects.at("f:F,ot:page,o:G");
  EXPECT_EQ(page.FileID, "F");
  EXPECT_EQ(page.SHA, "S2");
  EXPECT_EQ(Seconds(page.Time), 160);
  EXPECT_EQ(page.NextSHAGuess, "S1");
  EXPECT_EQ(*Serialize(h), kExample) << "reads back to the same text";
}

TEST(Serialize, LayoutRules) {
  History empty;
  empty.ProjectID = "P";
  empty.SHA = "S";
  // Without objects SerializeInto returns before the SHA line. ReadLayout then finds no second
  // line feed and leaves `records` false, so ReadRecords returns at once.
  EXPECT_EQ(*Serialize(empty), "p:P,s:S\n");
  auto back = Deserialize("p:P,s:S\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*back)->Objects.empty());

  // A guess no record names stands without a time; records sort by id, then
  // type, then file; a record whose file has no record points at offset 0.
  History h;
  h.ProjectID = "P";
  h.SHA = "S";
  Add(h, Record("F", "L", "layer", "B", 7, "A"));
  Add(h, Record("F", "K", "shared-item", "B", 7, ""));
  Add(h, Record("F", "F", "file", "B", 7, ""));
  Add(h, Record("X", "K", "layer", "B", 7, ""));
  auto text = Serialize(h);
  ASSERT_TRUE(text.has_value());
  // A starts at 8 and takes two bytes, so B starts at 10 and F's entry at 15. The two K entries
  // tie on the id, and "layer" sorts before "shared-item", which puts file X's record first. L
  // ends with 8, the offset of its guess A.
  EXPECT_EQ(*text, "p:P,s:S\nA;B,7;\nF,10;\nlayer,K,10,0;shared-item,K,10,15;layer,L,10,15,8;");
  auto read = Deserialize(*text);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ((*read)->Objects.size(), 3u) << "the entry without a file record is dropped";
  EXPECT_FALSE((*read)->Objects.contains("f:X,ot:layer,o:K"));
  EXPECT_EQ((*read)->Objects.at("f:F,ot:layer,o:L")->NextSHAGuess, "A");

  // Ids sort as texts also where their first eight bytes agree, where one is
  // the start of another, or where bytes lie past 0x7f; equal ids by type.
  History many;
  many.ProjectID = "P";
  many.SHA = "S";
  Add(many, Record("F", "F", "file", "B", 7, ""));
  // OrderPrefix pads short ids with zero bytes, so "b" and "b\0" give the same number, as do
  // "abcdefgh" and its two longer forms; their order rests on the full comparison. Putting "\x7f"
  // before "\xc3\xa9" needs bytes taken as unsigned. The explicit length 2 keeps the zero byte,
  // where a plain literal would stop.
  const std::vector<std::string> order = {"abc", "abcdefgh", "abcdefghA", "abcdefghB", "abcdefgi", "b",
                                          std::string("b\0", 2), "\x7f", "\xc3\xa9"};
  // Added backwards, so that the order of adding cannot produce the wanted order.
  for (auto it = order.rbegin(); it != order.rend(); ++it) Add(many, Record("F", *it, "layer", "B", 7, ""));
  Add(many, Record("F", "b", "page", "B", 7, ""));
  auto many_text = Serialize(many);
  ASSERT_TRUE(many_text.has_value());
  std::vector<std::string> ids;
  // The last line feed ends the file records, so what follows it is the object entries. Each ends
  // in ";", which lets the loop drop an entry's size plus one; without that ";" the prefix removed
  // would be longer than the rest.
  for (std::string_view rest = std::string_view(*many_text).substr(many_text->rfind('\n') + 1); !rest.empty();) {
    const std::string_view entry = rest.substr(0, rest.find(';'));
    rest.remove_prefix(entry.size() + 1);
    const size_t comma = entry.find(',');
    ids.emplace_back(std::string(entry.substr(0, comma)) + ":" +
                     std::string(entry.substr(comma + 1, entry.find(',', comma + 1) - comma - 1)));
  }
  std::vector<std::string> want;
  for (const std::string& id : order) {
    want.push_back("layer:" + id);
    // The type decides only between equal ids, so the page "b" belongs right after the layer "b"
    // and before the longer "b\0".
    if (id == "b") want.push_back("page:b");
  }
  EXPECT_EQ(ids, want);

  // Records without a SHA or a time cannot be written.
  History bad;
  bad.ProjectID = "P";
  bad.SHA = "S";
  Add(bad, Record("F", "F", "file", "", 7, ""));
  EXPECT_EQ(Serialize(bad).error().Message(), "object had no sha: F: objhistory error (malformed object)");
  // Both bad records have the key f:F and emplace does not replace a record, so the first has to
  // go before the second is added.
  bad.Objects.clear();
  // Record would set a time through At; the empty braces leave it unset, which SerializeInto
  // detects with IsZero.
  Add(bad, std::make_shared<const Object>(Object{"F", "F", "file", "B", {}, ""}));
  auto no_time = Serialize(bad);
  EXPECT_TRUE(base::Is(no_time.error(), ErrMalformedObject));
  EXPECT_EQ(no_time.error().Message(), "object had no sha timestamp: F: objhistory error (malformed object)");
}

TEST(Deserialize, Failures) {
  struct Case {
    std::string_view name, text, message;
    const base::Error* cause;
  };
  // With the SHA line "S,1;" S starts at 8, F's entry at 13 and, after "F,8;", the page entry at
  // 18. An entry must be sound up to the field under test, because the first failure ends the
  // reading: in "object sha" the file points to T at 10 and passes, so that the page fails on S at
  // 8. Offset 28 lies inside the 30-byte text but after its last comma. 99999999999999 parses as
  // an integer but exceeds OnTheClock's limit of 9223372035.
  const Case kCases[] = {
      {"no line feed", "p:P,s:S", "objhistory error (invalid input data", &ErrInvalidInputData},
      {"HEAD", "p:P,s:HEAD\n", "objhistory error (invalid ref)", &ErrInvalidRef},
      {"latest, any case", "p:P,s:Latest\nS,1;\n", "objhistory error (invalid ref)", &ErrInvalidRef},
      {"no project", "s:S\n", "objhistory error (invalid ref)", &ErrInvalidRef},
      {"ends after line 2", "p:P,s:S\nS,1;\n", "objhistory error (invalid input data", &ErrInvalidInputData},
      {"no third line feed", "p:P,s:S\nS,1;\nF,8;", "objhistory error (invalid files)", &ErrInvalidFiles},
      {"file entry of one field", "p:P,s:S\nS,1;\nF;\n", "objhistory error (malformed object)",
       &ErrMalformedObject},
      {"file sha offset", "p:P,s:S\nS,1;\nF,x;\n",
       "error getting sha offset: x: objhistory error (malformed object)", &ErrMalformedObject},
      {"file guess offset", "p:P,s:S\nS,1;\nF,8,y;\n",
       "error getting next sha guess offset: y: objhistory error (malformed object)", &ErrMalformedObject},
      {"file sha without time", "p:P,s:S\nS;\nF,8;\n",
       "error getting file sha: F: objhistory error (malformed sha)", &ErrMalformedSHA},
      {"file time", "p:P,s:S\nS,t;\nF,8;\n",
       "error getting file sha timestamp: F: objhistory error (malformed sha)", &ErrMalformedSHA},
      {"time beyond the clock", "p:P,s:S\nS,99999999999999;\nF,8;\n",
       "error getting file sha timestamp: F: objhistory error (malformed sha)", &ErrMalformedSHA},
      {"object of three fields", "p:P,s:S\nS,1;\nF,8;\npage,G,8;", "objhistory error (malformed object)",
       &ErrMalformedObject},
      {"object sha offset", "p:P,s:S\nS,1;\nF,8;\npage,G,x,13;",
       "error getting sha offset: G: objhistory error (malformed object)", &ErrMalformedObject},
      {"object sha", "p:P,s:S\nS;T,1;\nF,10;\npage,G,8,15;",
       "err getting object sha: G: objhistory error (malformed sha)", &ErrMalformedSHA},
      {"object time", "p:P,s:S\nS,z;T,1;\nF,12;\npage,G,8,17;",
       "error getting object sha timestamp: G: objhistory error (malformed sha)", &ErrMalformedSHA},
      {"object file offset", "p:P,s:S\nS,1;\nF,8;\npage,G,8,f;",
       "error getting object file offset: page: objhistory error (malformed object)", &ErrMalformedObject},
      {"object guess offset", "p:P,s:S\nS,1;\nF,8;\npage,G,8,13,g;",
       "error getting next sha guess offset: g: objhistory error (malformed object)", &ErrMalformedObject},
      {"object file without comma", "p:P,s:S\nS,1;\nF,8;\npage,G,8,28;",
       "error getting object file: page: objhistory error (malformed object)", &ErrMalformedObject},
      // Offsets outside the text.
      {"sha offset past the end", "p:P,s:S\nS,1;\nF,800;\n", "objhistory error (malformed object)",
       &ErrMalformedObject},
      {"negative sha offset", "p:P,s:S\nS,1;\nF,-1;\n", "objhistory error (malformed object)", &ErrMalformedObject},
      {"guess offset past the end", "p:P,s:S\nS,1;\nF,8,99;\n", "objhistory error (malformed object)",
       &ErrMalformedObject},
      {"file offset past the end", "p:P,s:S\nS,1;\nF,8;\npage,G,8,4000;", "objhistory error (malformed object)",
       &ErrMalformedObject},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = Deserialize(c.text);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.message);
    // Malformed wraps the cause in a context, so the cause is looked for inside the error and not
    // compared with it directly.
    EXPECT_TRUE(base::Is(h.error(), *c.cause));
  }
}

// The instant and the offset are compared separately: the same instant under another offset counts
// as a difference.
void ExpectSameObject(const Object& a, const Object& b) {
  EXPECT_EQ(a.FileID, b.FileID);
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.ObjectType, b.ObjectType);
  EXPECT_EQ(a.SHA, b.SHA);
  EXPECT_EQ(a.Time.When, b.Time.When);
  EXPECT_EQ(a.Time.OffsetMinutes, b.Time.OffsetMinutes);
  EXPECT_EQ(a.NextSHAGuess, b.NextSHAGuess);
}

// One record read by its key is the record the whole read files under that
// key, or none where it files none: first, last and middle keys, ids that
// share their first bytes, keys that hold an id trimmed, a key written twice,
// a dropped record; and a text that the whole read fails, wherever it is
// damaged, fails the same.
TEST(DeserializeObject, IsWhatTheWholeReadFilesUnderTheKey) {
  // As a POSIX zone rule this is 3:30 behind UTC, or 2:30 in summer time. 1600000000 falls in
  // September and gets -150 minutes, 1579000000 falls in January and gets -210, so one offset for
  // the whole text would not pass.
  internal::ZoneFor zone("NST3:30NDT,M3.2.0,M11.1.0");
  History many;
  many.ProjectID = "P";
  many.SHA = "S";
  Add(many, Record("F", "F", "file", "B", 1600000000, "A"));
  Add(many, Record("E", "E", "file", "A", 1579000000, ""));
  // FiledUnder skips making a key when the id's first and last bytes are plain and the key does
  // not end with the id. The ids with spaces or bytes past 0x7f at an end must not take that
  // shortcut, since their key may end differently.
  for (const std::string& id : {std::string("abc"), std::string("abcdefgh"), std::string("abcdefghA"),
                                std::string("b\0", 2), std::string("\x7f"), std::string("\xc3\xa9"),
                                std::string(" L "), std::string("\xc2\xa0N"), std::string("M\xe3\x80\x80")}) {
    Add(many, Record("F", id, "layer", "B", 1600000000, id == "abc" ? "A" : ""));
  }
  // With the next line, three records share the id "abc". A key ending in it passes the quick test
  // for all three, and the full Ref has to tell file and type apart.
  Add(many, Record("E", "abc", "layer", "A", 1579000000, "B"));
  Add(many, Record("F", "abc", "page", "A", 1579000000, ""));
  Add(many, Record("Nobody", "Z", "layer", "B", 1600000000, ""));
  // Kept in a variable of its own because kTexts holds views, which need the string to outlive
  // them.
  const std::string many_text = *Serialize(many);

  // A guess is read only from a file entry of exactly three fields or an object entry of exactly
  // five, so the entries with an extra field come back without one. After "G,12;" the next ";"
  // lies beyond the line's end, so "tail" is passed over.
  const std::string_view kTexts[] = {
      kExample,
      "p:P,s:S\nA;B,7;\nF,10;\nlayer,K,10,0;shared-item,K,10,15;layer,L,10,15,8;",
      many_text,
      // The same key twice: the later record stands.
      "p:P,s:S\nA,1;B,2;\nF,8;\nlayer,L,8,15;layer,L,12,15;",
      // An object entry of type file stands over the file entry.
      "p:P,s:S\nA,1;B,2;\nF,8;\nfile,F,12,15;",
      // Fields past the last one read; text after line 3's last entry.
      "p:P,s:S\nA,1;B,2;\nF,8,12,x;G,12;tail\nlayer,L,8,15,12,y;",
      "p:P,s:S\n",
  };
  // Some of these share an ending with a real key: "o:L" ends with the id L and so reaches the
  // full comparison, which refuses it. A key that a text does hold is skipped in the loop below.
  const std::string_view kAbsent[] = {"", "f:F,ot:layer,o:nope", "f:X,ot:layer,o:K", "f:Nobody,ot:layer,o:Z",
                                      "f:F,ot:page,o:L",  "f:F,ot:layer,o:abcdefg", "o:L", "f:F,ot:layer,o: L ",
                                      "f:G,ot:layer,o:L", "p:P,s:S"};
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    auto whole = Deserialize(text);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    for (const auto& [key, want] : (*whole)->Objects) {
      SCOPED_TRACE(key);
      auto got = DeserializeObject(text, key);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // A key that is not found gives a null pointer and no error, so success alone does not allow
      // the dereference below.
      ASSERT_NE(*got, nullptr);
      ExpectSameObject(**got, *want);
    }
    for (std::string_view key : kAbsent) {
      if ((*whole)->Objects.contains(key)) continue;
      auto got = DeserializeObject(text, key);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, nullptr) << key;
    }
  }
  // Of the 14 records added, the one of file Nobody is written with file offset 0 and skipped on
  // reading.
  EXPECT_EQ(Deserialize(many_text).value()->Objects.size(), 13u) << "all but the record without a file record";

  // The damage lies before, in or after the record asked for. In "F,8;G,x;" the record f:F is
  // already found when G fails, so a reader that stopped at the first match would wrongly succeed.
  const std::string_view kDamaged[] = {
      "p:P,s:S",                                          // no line feed
      "p:P,s:HEAD\n",                                     // no history key
      "p:P,s:S\nS,1;\n",                                  // ends after line 2
      "p:P,s:S\nS,1;\nF,8;",                              // no third line feed
      "p:P,s:S\nS,t;\nF,8;\npage,G,8,14;",                 // the file's own time
      "p:P,s:S\nS,1;\nF,8;\npage,G,x,13;",                 // a record after the file
      "p:P,s:S\nS,1;\nF,8;G,x;\npage,G,8,13;",             // a file record after the file
      "p:P,s:S\nS,1;T,99999999999999;\nF,8;\npage,G,12,30;",  // a time beyond the clock
      "p:P,s:S\nS,1;\nF,8;\npage,G,8,13;layer,L,8,4000;",  // an offset past the end
  };
  for (std::string_view text : kDamaged) {
    SCOPED_TRACE(text);
    auto whole = Deserialize(text);
    ASSERT_FALSE(whole.has_value());
    for (std::string_view key : {"f:F", "f:F,ot:page,o:G", "f:none"}) {
      auto got = DeserializeObject(text, key);
      ASSERT_FALSE(got.has_value()) << key;
      EXPECT_EQ(got.error().Message(), whole.error().Message());
      // Comparing both answers for every cause also catches an error that carries a cause the
      // whole read does not have.
      for (const base::Error* cause : {&ErrInvalidInputData, &ErrInvalidRef, &ErrInvalidFiles, &ErrMalformedSHA,
                                       &ErrMalformedObject}) {
        EXPECT_EQ(base::Is(got.error(), *cause), base::Is(whole.error(), *cause));
      }
    }
  }
}

void ExpectSameHistory(const History& got, const History& want) {
  EXPECT_EQ(got.ProjectID, want.ProjectID);
  EXPECT_EQ(got.SHA, want.SHA);
  EXPECT_FALSE(got.Complete);
  // The loop checks only `g` against its end and moves `w` along with it, so the sizes must agree
  // first.
  ASSERT_EQ(got.Objects.size(), want.Objects.size());
  for (auto g = got.Objects.begin(), w = want.Objects.begin(); g != got.Objects.end(); ++g, ++w) {
    SCOPED_TRACE(w->first);
    ASSERT_EQ(g->first, w->first);
    ExpectSameObject(*g->second, *w->second);
  }
}

// Made without reading, a history given back is what its text reads back
// as, record by record, in a zone of half hours with summer time; the steps
// run in turn, as a branch build hands each history to the next commit,
// and later steps share the records given back before.
TEST(ReadBack, IsWhatTheTextReadsBackAs) {
  internal::ZoneFor zone("NST3:30NDT,M3.2.0,M11.1.0");
  const int64_t kWinter = 1579000000, kSummer = 1600000000;
  // The offset is only recorded beside the instant and does not move it. The offsets passed here
  // differ from the zone's -210 and -150, so ReadBack has to replace such records.
  auto in_zone = [](int64_t seconds, int offset_minutes, int millis) {
    store::storeapi::Timestamp t;
    t.When = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
    t.OffsetMinutes = offset_minutes;
    return t;
  };
  auto record = [&](std::string file_id, std::string id, std::string type, std::string sha,
                    store::storeapi::Timestamp time, std::string guess) {
    return std::make_shared<const Object>(
        Object{std::move(file_id), std::move(id), std::move(type), std::move(sha), time, std::move(guess)});
  };
  HistoryPtr last;  // the history given back by the step before
  // ReadBack knows a record again by pointer and key, so steps must share the very objects of the
  // last result; equal copies would be checked as new.
  auto from_last = [&](History& h, std::string_view key) {
    h.Objects.emplace(std::string(key), last->Objects.at(std::string(key)));
  };

  struct Step {
    std::string_view name;
    std::function<void(History&)> fill;
  };
  // The functions capture `last` by reference and run later, in order. While this table is built
  // `last` is still null, and from_last depends on the step before having set it.
  const Step kSteps[] = {
      {"no records", [](History&) {}},
      {"commit zones, fractions, both seasons",
       [&](History& h) {
         // No record is known yet, so each is checked. Every SHA keeps one time, and each record
         // is replaced for its offset; the 250 milliseconds of S2 are cut off as well.
         Add(h, record("F", "F", "file", "S1", in_zone(kWinter, 120, 0), "S1"));
         Add(h, record("F", "G", "page", "S2", in_zone(kSummer, -300, 250), "S1"));
         Add(h, record("F", "L1", "layer", "S2", in_zone(kSummer, -300, 250), "S2"));
         Add(h, record("F", "L2", "layer", "S3", in_zone(kWinter + 60, 0, 0), ""));
         Add(h, record("E", "E", "file", "S3", in_zone(kWinter + 60, 0, 0), "S9"));
         Add(h, record("E", "X", "shared-item", "S1", in_zone(kWinter, 120, 0), "S1"));
       }},
      {"shared records, one new, a file gone with its objects",
       [&](History& h) {
         // E's file record is left out but its object X is kept. X is already known and would not
         // be looked at, but state.file_ids still names E, which makes ReadBack go over the whole
         // map and drop X.
         for (std::string_view key : {"f:F", "f:F,ot:page,o:G", "f:F,ot:layer,o:L1", "f:E,ot:shared-item,o:X"}) {
           from_last(h, key);
         }
         Add(h, record("F", "L3", "layer", "S4", in_zone(kSummer + 60, 60, 0), "S4"));
       }},
      {"shared records and a new one that gives their SHA another time",
       [&](History& h) {
         for (std::string_view key : {"f:F", "f:F,ot:page,o:G", "f:F,ot:layer,o:L1"}) from_last(h, key);
         // The id A0 matters: its key sorts before those of L1 and G, so its time becomes the time
         // of S2, and both known records move to kSummer + 3600 although only A0 is new.
         Add(h, record("F", "A0", "layer", "S2", in_zone(kSummer + 3600, 0, 0), "S2"));
       }},
      {"a file record whose file id is not its id, an object of a file without record",
       [&](History& h) {
         // A file entry holds just the id, which is read back as both ID and FileID, so "other"
         // must become "F". The state also still has S2 at kSummer + 3600, and the differing time
         // here makes ReadBack work out the times afresh.
         Add(h, std::make_shared<const Object>(Object{"other", "F", "file", "S1", in_zone(kWinter, 0, 0), "S1"}));
         Add(h, record("F", "G", "page", "S2", in_zone(kSummer, 0, 0), "S1"));
         Add(h, record("Nobody", "Y", "layer", "S2", in_zone(kSummer, 0, 0), "S2"));
       }},
      {"ids the text cannot carry as they are",
       [&](History& h) {
         Add(h, record("F", "F", "file", "S1", in_zone(kWinter, 0, 0), "S1"));
         // The comma makes ReadBack turn to the text, where "b" stands in the place of the SHA
         // offset, so the read fails. The state is cleared and `last` keeps the result of the step
         // before.
         Add(h, record("F", "a,b", "layer", "S1", in_zone(kWinter, 0, 0), "S1"));
         Add(h, record("F", "c;d", "layer", "S1", in_zone(kWinter, 0, 0), ""));
       }},
      {"after that, records read from the text, shared",
       [&](History& h) {
         // These records come from the last successful step, but state.previous is now null, so
         // they are checked again. They already have zone times and stay as they are; L9 alone is
         // replaced.
         for (const auto& [key, o] : last->Objects) h.Objects.emplace(key, o);
         Add(h, record("F", "L9", "layer", "S5", in_zone(kSummer, 0, 0), "S5"));
       }},
  };
  ReadBackState state;
  int n = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    History h;
    h.ProjectID = "0b6f4e1c-7d2a-4c5e-9a31-5f8e2d7c4b10";
    h.SHA = "C" + std::to_string(++n);
    // Set so that ReadBack has to clear it, as the text form does not carry it.
    h.Complete = true;
    step.fill(h);
    auto text = Serialize(h);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto want = Deserialize(*text);
    // The copy has no other holder, so ReadBack changes it in place and makes no second copy.
    auto got = ReadBack(std::make_shared<History>(h), *text, state);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      // Both reads failed alike, so there is no history to compare or to hand to the next step.
      continue;
    }
    ExpectSameHistory(**got, **want);
    last = *got;
  }
}

}  // namespace
}  // namespace zub::objhistory
