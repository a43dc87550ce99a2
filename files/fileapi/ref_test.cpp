/*
 * Checks the references and keys built for documents and for the objects in them, using a fake
 * that hands back preset texts, and checks which texts pass as object types.
 */
#include "files/fileapi/ref.h"

#include <gtest/gtest.h>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"

namespace files::fileapi {
namespace {

// Just enough of an object to be named by a reference.
class FakeObject : public VarnelObject {
 public:
  FakeObject(std::string file_id, std::string id, std::string type)
      : file_id_(std::move(file_id)), id_(std::move(id)), type_(std::move(type)) {}
  // Ref and RefKey ask an object for FileID, ObjectType and ID, so the other accessors can return
  // nothing.
  std::shared_ptr<fileapi::File> GetFile() override { return nullptr; }
  std::string FileID() override { return file_id_; }
  std::string ID() override { return id_; }
  fileapi::ObjectType ObjectType() override { return type_; }
  std::string Path() override { return ""; }
  std::string Type() override { return ""; }

 private:
  std::string file_id_, id_, type_;
};

TEST(ObjectRefs, DocumentsAndObjectsGetTheirKeys) {
  struct Case {
    const char* name;
    FakeObject object;
    varnelref::Ref ref;
    const char* key;
  };
  // An object of type "file" never gets an ObjectID, so without a file ID its key has no parts at
  // all. The detached layer has no file ID either, and its key starts at "ot:".
  Case cases[] = {
      {"document", {"F", "F", "file"}, {.FileID = "F"}, "f:F"},
      {"document without id", {"", "", "file"}, {}, ""},
      {"page", {"F", "P1", "page"}, {.FileID = "F", .ObjectID = "P1", .ObjectType = "page"}, "f:F,ot:page,o:P1"},
      {"detached layer", {"", "L", "layer"}, {.ObjectID = "L", .ObjectType = "layer"}, "ot:layer,o:L"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ref(c.object), c.ref);
    EXPECT_EQ(RefKey(c.object), c.key);
  }
}

TEST(ObjectTypes, ValidOnlyForTheFiveTextsAsTheyStand) {
  for (const char* t : {"file", "page", "layer", "shared-item", "resource"}) EXPECT_TRUE(Valid(t)) << t;
  for (const char* t : {"Page", " page", "page ", "", "shared_item", "sharedItem"}) EXPECT_FALSE(Valid(t)) << t;
}

}  // namespace
}  // namespace files::fileapi
