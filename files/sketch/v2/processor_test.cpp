#include "files/sketch/v2/processor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/varnel/varnelv2/file.h"

namespace files::sketch::v2 {
namespace {

namespace json = base::json;

inline const base::Error ErrUnreadableMeta = base::Error::New("meta unreadable");

// An object whose meta record is unreadable, counting how often it is asked.
class UnreadableMetaObject : public fileapi::Object {
 public:
  std::shared_ptr<fileapi::File> GetFile() override { return nullptr; }
  std::string FileID() override { return ""; }
  std::string ID() override { return "layer-1"; }
  fileapi::ObjectType ObjectType() override { return std::string(fileapi::kObjectTypeLayer); }
  std::string Path() override { return "data/layer-1"; }
  std::string Type() override { return "layer"; }
  base::Result<std::string> Bytes() override { return ""; }
  base::Result<std::string> BytesSHA() override { return ""; }
  base::Result<json::Value> Data() override { return json::Value(); }
  base::Result<json::Map> DataAsMap() override { return json::Map(); }
  base::Result<json::List> DataAsSlice() override { return json::List(); }
  std::vector<std::shared_ptr<fileapi::Dependency>> Dependencies() override { return {}; }
  std::vector<std::shared_ptr<fileapi::Dependency>> DependenciesIncludingIndirect() override { return {}; }
  bool Dirty() override { return false; }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> Meta() override {
    ++meta_reads;
    return std::unexpected(base::Wrap(ErrUnreadableMeta, "failed to read object meta layer-1 - layer"));
  }
  int meta_reads = 0;
};

TEST(SketchProcessor, SerializesInTheStoredLayout) {
  SketchProcessor p;
  json::Map data{{"name", "a<b"}, {"_class", "rect"}, {"x", 63.0}, {"y", 1e-7}};
  auto bytes = p.SerializeObject(nullptr, nullptr, data);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"_class":"rect","name":"a\u003cb","x":63,"y":1e-7})");
  EXPECT_FALSE(p.SerializeObject(nullptr, nullptr, json::List{std::numeric_limits<double>::infinity()}));
}

TEST(SketchProcessor, DeserializesPlainJSON) {
  struct Case {
    const char* name;
    const char* bytes;
    bool with_object;
    bool ok;
    int meta_reads;
  };
  const Case kCases[] = {
      {"a list whatever its object", R"([{"$class":"MSImmutableLayerGroup"}])", true, true, 0},
      {"a text", R"("text")", true, true, 0},
      {"a map of no object", R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="}})", false, true, 0},
      {"a map whose meta is unreadable", R"({"_class":"group"})", true, false, 1},
      {"not JSON", R"({"_class":)", true, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SketchProcessor p;
    UnreadableMetaObject object;
    auto value = p.DeserializeObject(nullptr, c.with_object ? &object : nullptr, c.bytes);
    EXPECT_EQ(object.meta_reads, c.meta_reads);
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, json::Decode(c.bytes).value());
      EXPECT_TRUE(value->IsList() || value->IsText() || value->Find("$class") != nullptr);
    } else if (c.meta_reads > 0) {
      EXPECT_TRUE(base::Is(value.error(), ErrUnreadableMeta));
    }
  }
}

TEST(SketchProcessor, ObjectsOfTheModelComeBackAsStored) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
  file->SetSerializer(std::make_shared<SketchProcessor>());
  const std::string stored = R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="},"name":"g"})";
  for (int64_t version : {2, 3}) {
    SCOPED_TRACE(version);
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType("layer-style").SetVersion(version).SetBytes(stored);
    file->AddSharedItem(item);
    auto data = item->Data();
    ASSERT_TRUE(data.has_value()) << data.error().Message();
    EXPECT_EQ(*data, json::Decode(stored).value());
    auto bytes = item->Bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="},"name":"g"})");
  }
}

}  // namespace
}  // namespace files::sketch::v2
