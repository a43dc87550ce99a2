#include "files/fileapi/types.h"

#include <string>

#include <gtest/gtest.h>

namespace files::fileapi {
namespace {

// The five object types come back as their constants (the same text every
// time, never the one given); any other text as a copy that outlives the
// text given, one copy for every call with it. Literals of the same text
// in other files need not share an address, so only the returned views are
// compared with each other.
TEST(ObjectTypes, LastAsLongAsTheProcess) {
  for (std::string_view type :
       {kObjectTypeFile, kObjectTypePage, kObjectTypeLayer, kObjectTypeSharedItem, kObjectTypeResource}) {
    SCOPED_TRACE(type);
    const std::string given(type);
    const std::string_view lasting = LastingObjectType(given);
    EXPECT_EQ(lasting, type);
    EXPECT_NE(lasting.data(), given.data());
    EXPECT_EQ(LastingObjectType(std::string(type)).data(), lasting.data());
  }
  std::string_view first;
  {
    const std::string given = "a-kind-of-its-own";
    first = LastingObjectType(given);
  }
  EXPECT_EQ(first, "a-kind-of-its-own");
  EXPECT_EQ(LastingObjectType(std::string("a-kind-of-its-own")).data(), first.data());
  EXPECT_EQ(LastingObjectType("Layer"), "Layer");
}

}  // namespace
}  // namespace files::fileapi
