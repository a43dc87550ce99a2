/*
 * Holds IsRecordEncoding to a slower but plain check: decode the text as the record, encode the
 * result and compare the bytes. Item and Listing are records whose fields cover the kinds that
 * CanonicalCodec reads, and their JSONFields give the member order that both roads follow. A table
 * of texts, then random one-byte changes of kListing, go through both roads, and the two answers
 * must be equal, so no row states which answer is right. Since two roads that both say false would
 * agree as well, a few direct expectations fix the answer for known texts.
 */
#include "base/json/canonical_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace base::json {
namespace {

struct Item {
  std::string id;
  int64_t order = 0;
  bool hidden = false;
  std::string note;  // left out when empty
};
// Chosen by the type of the pointer argument, which has no name and so cannot be read:
// CanonicalCodec passes a null one. The order of the fields here is the order the members must
// have in the text.
constexpr auto JSONFields(const Item*) {
  return Fields(Field{"id", &Item::id}, Field{"order", &Item::order}, Field{"hidden", &Item::hidden},
                Field{"note", &Item::note, kOmitEmpty});
}

struct Listing {
  std::vector<Item> items;
  // Null and [] are different values here, and each may stand in canonical text. A text without
  // the member is refused, as the field has no kOmitEmpty.
  std::optional<std::vector<Item>> extra;
  std::optional<std::string> label;
  int32_t small = 0;
  // Narrower than the int64_t that ReadInteger returns, so the field's own bounds decide: 255
  // passes, while 256 and -1 are read as integers and then refused.
  uint8_t tiny = 0;
  std::vector<std::string> tags;
  // With the member absent, decoding keeps "plain" and the encoder would write it, so the bytes
  // differ and the text is refused. An empty "kind" is refused too, because the encoder would
  // leave it out.
  std::string kind = "plain";  // left out when empty, but not empty at first
};
// kListing is written in this order; moving a field here without moving its member there makes the
// direct expectation on kListing fail.
constexpr auto JSONFields(const Listing*) {
  return Fields(Field{"items", &Listing::items}, Field{"extra", &Listing::extra}, Field{"label", &Listing::label},
                Field{"small", &Listing::small}, Field{"tiny", &Listing::tiny}, Field{"tags", &Listing::tags},
                Field{"kind", &Listing::kind, kOmitEmpty});
}

// What the verdict must be: whether decoding the text as the record and
// encoding it again gives the same bytes.
template <class T>
bool RoundTrips(std::string_view text) {
  Result<T> decoded = DecodeRecord<T>(text);
  // A text that does not decode counts as false, the same answer the reader gives on refusing.
  if (!decoded) return false;
  Result<std::string> encoded = EncodeRecord(*decoded);
  return encoded && *encoded == text;
}

const std::string kItem = R"({"id":"a","order":2,"hidden":false,"note":"n\u003c"})";
// Must stay below kItem, which it copies: the two are initialised in the order of their
// definitions. One item carries a note and the other leaves it out, so both sides of kOmitEmpty
// are in the text.
const std::string kListing = R"({"items":[)" + kItem + R"(,{"id":"b","order":-1,"hidden":true}],"extra":null,)" +
                             R"("label":"L","small":7,"tiny":255,"tags":["x",""],"kind":"plain"})";

TEST(IsRecordEncodingTest, AgreesWithTheRoundTrip) {
  // Where a row breaks a bound, the number next to it matters: 2147483648 fits int64_t but is one
  // above the int32_t maximum, while the following row has small at its minimum, which passes, and
  // fails on tiny's 256.
  const std::string kTexts[] = {
      kListing,
      // members
      R"({"items":[],"extra":[],"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[]})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":""})",
      R"({"extra":null,"items":[],"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k","more":1})",
      R"({"items":[],"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":null,"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[null],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":null,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[null],"kind":"k"})",
      R"({"items":[{"id":"a","order":0,"hidden":false,"note":""}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[{"id":"a","order":0,"hidden":false}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[{"order":0,"hidden":false}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      "null", "{}", "[]", R"("text")",
      // values
      R"({"items":[],"extra":null,"label":null,"small":1.5,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":1e2,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":-0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":01,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":-5,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":-05,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":5.0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":-,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":2147483648,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":-2147483648,"tiny":256,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":-1,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":"1","tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":1,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":"\/","small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":"<","small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":"\u003c","small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[{"id":"a","order":9223372036854775808,"hidden":false}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[{"id":"a","order":-9223372036854775808,"hidden":true}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[{"id":"a","order":0,"hidden":1}],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      // layout
      kListing + " ", " " + kListing, kListing + "{}",
      R"({"items": [],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k"})",
      R"({"items":[],"extra":null,"label":null,"small":0,"tiny":0,"tags":[],"kind":"k")",
  };
  for (const std::string& text : kTexts) {
    // The comparison prints two bools, so the trace is what names the failing text.
    SCOPED_TRACE(text);
    EXPECT_EQ(IsRecordEncoding<Listing>(text), RoundTrips<Listing>(text));
  }
  EXPECT_TRUE(IsRecordEncoding<Listing>(kListing));
  // The type asked for need not be a record: a vector at the top goes through its own codec.
  EXPECT_TRUE(IsRecordEncoding<std::vector<Item>>("[" + kItem + "]"));
  // The encoder omits an empty note, so a text that spells it out would come back shorter.
  EXPECT_FALSE(IsRecordEncoding<Item>(R"({"id":"a","order":0,"hidden":false,"note":""})"));
}

TEST(IsRecordEncodingTest, RefusesEveryChangeThatTheRoundTripWouldUndo) {
  // One byte changed at many places: whatever the change, the verdict is the
  // round trip's.
  std::mt19937 random(11);
  // Includes two bytes that are not ASCII, for broken UTF-8, and digits that can leave the text
  // canonical, as when "order":2 becomes 9. So both answers can come up.
  constexpr std::string_view kBytes = "{}[]\":,019.-e\\u anlt\x80\xC3";
  for (int i = 0; i < 2000; ++i) {
    std::string changed = kListing;
    // The fixed seed makes the sequence of changes repeatable. The byte drawn may equal the one it
    // replaces; the text is then kListing itself and both roads accept it.
    changed[random() % changed.size()] = kBytes[random() % kBytes.size()];
    SCOPED_TRACE(changed);
    ASSERT_EQ(IsRecordEncoding<Listing>(changed), RoundTrips<Listing>(changed));
  }
}

}  // namespace
}  // namespace base::json
