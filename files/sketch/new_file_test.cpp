/*
 * Checks blank documents twice over: first as the in-memory model, then as the zip package written
 * from it and read back with unzip.
 */
#include "files/sketch/new_file.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/context.h"
#include "base/json/decode.h"
#include "files/fileapi/object.h"
#include "files/serializer/json.h"
#include "files/sketch/constants.h"
#include "testutil/sketch/schema.h"
#include "files/sketch/writer.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace json = base::json;

// Covers the page variant field by field, then the empty one for what differs.
TEST(NewFile, OneSketchPageAndTheNewVersions) {
  std::shared_ptr<fileapi::File> file = NewFileWithDefaultPage();
  std::shared_ptr<fileapi::Info> info = file->Info();
  EXPECT_EQ(info->Type(), "sketch");
  EXPECT_EQ(info->AppVersion(), "52.1");
  EXPECT_EQ(info->AppFileVersion(), "112");
  EXPECT_EQ(info->AppCompatFileVersion(), "99");
  EXPECT_TRUE(info->Dirty());
  EXPECT_EQ(file->Version(), 2);
  EXPECT_EQ(file->Metadata(), nullptr);
  EXPECT_TRUE(file->UserPrefs().Empty());
  EXPECT_NE(dynamic_cast<serializer::JSONSerializer*>(file->Serializer().get()), nullptr);

  auto pages = file->Pages();
  // ASSERT rather than EXPECT, since the lines below dereference the result and index the first
  // page.
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 1u);
  std::shared_ptr<fileapi::Page> page = (*pages)[0];
  auto meta = page->Meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)->Name(), "Page 1");
  auto data = page->DataAsMap();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data->Find("_class"), json::Value("page"));
  // The id inside the page's data must equal the model's own page id.
  EXPECT_EQ(*data->Find("do_objectID"), json::Value(page->ID()));
  EXPECT_EQ(*data->Find("name"), json::Value("Page 1"));
  EXPECT_EQ(*data->Find("hasClickThrough"), json::Value(true));

  // Without the default page the list is present but empty, not an error.
  EXPECT_TRUE(NewFile()->Pages()->empty());
  EXPECT_NE(NewFile()->ID(), NewFile()->ID());
}

TEST(NewFile, WritesAValidPackage) {
  testutil::TempDir tmp;
  // Both makers share one signature, so the list holds function pointers and each round builds a
  // fresh document.
  for (auto make : {NewFile, NewFileWithDefaultPage}) {
    const auto pkg = tmp / "new.sketch";
    // WriteToPath returns an error that converts to true on failure, so false means written.
    ASSERT_FALSE(WriteToPath(base::Context::Background(), make(), pkg));
    testutil::MustRun("unzip -tq '" + pkg.string() + "'");
    auto meta = json::Decode(testutil::MustRun("unzip -p '" + pkg.string() + "' meta.json"));
    ASSERT_TRUE(meta.has_value());
    // The model holds the version as the string "112", but meta.json must hold a number.
    EXPECT_EQ(*meta->Find("version"), json::Value(112.0));
    EXPECT_EQ(*meta->Find("compatibilityVersion"), json::Value(99.0));
    EXPECT_EQ(PackageViolations(pkg), "");
  }
}

}  // namespace
}  // namespace files::sketch
