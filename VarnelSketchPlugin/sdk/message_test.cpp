/*
 * Checks how JSON text becomes a message object and how a message becomes JSON again. The "_type"
 * key picks the class, typed getters read the remaining keys with their defaults, and replies are
 * derived from the request they answer. Messages can also be built from values, and their keys are
 * then compared in encoded form. Preview messages get a test of their own because their object ids
 * may lie in a separate file that is read on demand.
 */
#include "VarnelSketchPlugin/sdk/message.h"

#include <gtest/gtest.h>

#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace sketchplugin::sdk {
namespace {

// Fails the test on unreadable JSON but returns null instead of stopping it, so a caller that
// needs the message asserts on the pointer or on its cast.
std::shared_ptr<SketchMessage> Parse(std::string_view json) {
  auto message = SketchMessage::FromJSONData(json);
  EXPECT_TRUE(message.has_value()) << json;
  return message ? *message : nullptr;
}

TEST(SketchMessage, TypesMakeTheirClasses) {
  struct Case {
    std::string_view type;
    bool (*is)(const SketchMessage&);
  };
  // Makes one type test per class. The inner lambda captures nothing and therefore converts to the
  // plain function pointer in Case; the class is given explicitly through operator() because no
  // argument could supply it.
  auto of = []<class T>() { return [](const SketchMessage& m) { return dynamic_cast<const T*>(&m) != nullptr; }; };
  const Case kCases[] = {
      {"configure-varnel-plugin", of.operator()<ConfigMessage>()},
      {"close-files", of.operator()<CloseSketchFilesMessage>()},
      {"safe-terminate", of.operator()<SafeTerminateMessage>()},
      {"upgrade-files-at-paths", of.operator()<UpgradeFilesAtPathsMessage>()},
      {"notify-commit", of.operator()<NotifyCommitMessage>()},
      {"list-open-files", of.operator()<ListOpenFilesMessage>()},
      {"save-open-files", of.operator()<SaveOpenFilesMessage>()},
      {"generate-previews", of.operator()<GeneratePreviewsMessage>()},
      {"open-file-path", of.operator()<OpenFilePathMessage>()},
      {"assemble-legacy-varnel-file", of.operator()<AssembleLegacyVarnelFileMessage>()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto message = Parse(R"({"_type":")" + std::string(c.type) + R"(","_identifier":"A"})");
    ASSERT_TRUE(message);
    EXPECT_TRUE(c.is(*message));
    EXPECT_EQ(message->Type(), c.type);
    EXPECT_EQ(message->Identifier(), "A");
  }
  auto plain = Parse(R"({"_identifier":"B","x":1})");
  EXPECT_EQ(plain->Type(), "");
  // The exact class is compared here, since a dynamic_cast to the base would succeed for each
  // message class and prove nothing.
  EXPECT_EQ(typeid(*plain), typeid(SketchMessage));
}

TEST(SketchMessage, CloseFilesWithNullBranch) {
  auto message = Parse(R"({"_type":"close-files","_identifier":"A","projectId":"P","branchId":null})");
  auto* close = dynamic_cast<CloseSketchFilesMessage*>(message.get());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Identifier(), "A");
  EXPECT_EQ(close->ProjectId(), "P");
  // A null branch reads the same as a missing one. The flags left out of the JSON read as false,
  // while the missing id list stays distinguishable as no value.
  EXPECT_FALSE(close->BranchId().has_value());
  EXPECT_FALSE(close->SaveFiles());
  EXPECT_FALSE(close->CloseReadOnly());
  EXPECT_FALSE(close->FileIds().has_value());
}

TEST(SketchMessage, RepliesCarryTheRequestsIdentifierAndPrefixedType) {
  auto request = Parse(R"({"_type":"list-open-files","_identifier":"A","_skipResponse":false})");
  auto finished = request->FinishedMessage(base::json::Map{{"files", base::json::List()}});
  EXPECT_TRUE(finished->IsFinishedMessage());
  // Only the identifier and the prefixed type come from the request; its "_skipResponse" is not
  // carried over. The body's keys stand beside the envelope's in one flat object.
  EXPECT_EQ(*finished->SerializeToJSON(), R"({"_identifier":"A","_type":"finished:list-open-files","files":[]})");
  auto progress = request->ProgressMessage(base::json::Map{{"n", 1}});
  EXPECT_FALSE(progress->IsFinishedMessage());
  EXPECT_EQ(progress->Description(), "A: progress:list-open-files");

  // An unknown type keeps every key, and its reply names it.
  auto unknown = Parse(R"({"_type":"something-new","_identifier":"C","extra":{"k":[1,2]},"ClientIdentifier":""})");
  // The keys come out in byte order, not in the order received: "C" sorts before "_", and "_"
  // before the lower-case "e".
  EXPECT_EQ(*base::json::Encode(unknown->Info()),
            R"({"ClientIdentifier":"","_identifier":"C","_type":"something-new","extra":{"k":[1,2]}})");
  EXPECT_EQ(unknown->FinishedMessage({})->Type(), "finished:something-new");
}

TEST(SketchMessage, EnvelopeReaders) {
  auto message = Parse(R"({"_type":"server-ping","_identifier":"A","_cliPath":"/x/varnel-cli","trace":"t1"})");
  EXPECT_TRUE(message->IsPing());
  EXPECT_EQ(message->CliPath(), "/x/varnel-cli");
  EXPECT_EQ(message->Trace(), "t1");
  // A missing path reads as empty text, while a null trace reads as no value.
  auto bare = Parse(R"({"_type":"x","trace":null})");
  EXPECT_EQ(bare->CliPath(), "");
  EXPECT_FALSE(bare->Trace().has_value());
  bare->ChangeIdentifier("D");
  EXPECT_EQ(bare->Identifier(), "D");

  SketchMessage fresh;
  // A message made from nothing is of type "unknown", unlike a parsed one without "_type", whose
  // type is empty.
  EXPECT_EQ(fresh.Type(), "unknown");
  const std::string id = fresh.Identifier();
  EXPECT_TRUE(base::IsUUID(id));
  // The generated identifier is a UUID whose hex letters are upper case.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
}

TEST(SketchMessage, NotOneJSONObject) {
  // In order: no input, an object cut short, no JSON at all, valid JSON that is not an object, and
  // two objects where one is allowed.
  for (std::string_view bad : {"", "{\"_type\":", "not json", "[1,2]", "{} {}"}) {
    SCOPED_TRACE(bad);
    auto message = SketchMessage::FromJSONData(bad);
    ASSERT_FALSE(message.has_value());
    // Whatever went wrong, the error can be recognised as ErrReadMessage, so callers need not
    // compare texts.
    EXPECT_TRUE(base::Is(message.error(), ErrReadMessage));
  }
}

TEST(SketchMessage, ValueConstructorsFixTheKeys) {
  struct Case {
    std::shared_ptr<SketchMessage> message;
    std::string_view body;
  };
  // An argument given as nullopt is written as null, so its key is still present. The expected
  // bodies hold no "_type" either: Info() of a message built from values lacks it, while that of a
  // parsed message keeps it.
  const Case kCases[] = {
      {std::make_shared<ConfigMessage>("dev", "/s", "/c", true, false),
       R"({"config":{"cliFileCreationEnabled":false,"cliPath":"/c","env":"dev","librariesEnabled":true,"storePath":"/s"}})"},
      {std::make_shared<CloseSketchFilesMessage>("P", "B", true, false, std::nullopt),
       R"({"branchId":"B","closeReadOnly":false,"fileIds":null,"projectId":"P","saveFiles":true})"},
      {std::make_shared<NotifyCommitMessage>("P", "B", "ok", std::vector<std::string>{"f"}),
       R"({"branchId":"B","fileIds":["f"],"projectId":"P","status":"ok"})"},
      {std::make_shared<SaveOpenFilesMessage>(std::nullopt, "B", std::nullopt),
       R"({"branchId":"B","fileIds":null,"projectId":null})"},
  };
  for (const auto& c : kCases) {
    // The identifier is generated and differs on each run, so it is taken out before comparing.
    // Erasing works on a clone, which leaves the message itself unchanged.
    auto info = c.message->Info().Clone();
    info.Erase("_identifier");
    EXPECT_EQ(*base::json::Encode(info), c.body);
  }
  // The getters look inside the nested "config" object that the constructor made from its plain
  // arguments.
  auto* config = dynamic_cast<ConfigMessage*>(kCases[0].message.get());
  EXPECT_EQ(config->Env(), "dev");
  EXPECT_EQ(config->CliPathSetting(), "/c");
  EXPECT_TRUE(config->LibrariesEnabled());
  EXPECT_FALSE(config->CliFileCreationEnabled());
  EXPECT_EQ(SafeTerminateMessage().Type(), "safe-terminate");
  EXPECT_EQ(OpenFilePathMessage().Type(), "open-file-path");
}

TEST(GeneratePreviewsMessage, IdsFromTheFileAreReadOnce) {
  testutil::TempDir dir;
  const auto ids = dir / "object_ids.json";
  testutil::WriteFileOrDie(ids, R"(["a","b","c"])");
  auto message = Parse(R"({"_type":"generate-previews","objectIdsPath":")" + ids.string() +
                       R"(","scale":null,"filePath":"/f.sketch"})");
  auto* previews = dynamic_cast<GeneratePreviewsMessage*>(message.get());
  ASSERT_TRUE(previews);
  EXPECT_EQ(*previews->ObjectIds(), (std::vector<std::string>{"a", "b", "c"}));
  std::filesystem::remove(ids);  // a second read would fail now
  // With no "objectIdsCount" in the message, the count is that of the ids read from the file.
  EXPECT_EQ(*previews->ObjectIdsCount(), 3);
  EXPECT_EQ(previews->ObjectIds()->size(), 3u);
  // A scale that is present but null means 1.0; the message without the key further down gives no
  // value at all.
  EXPECT_EQ(previews->Scale(), 1.0);
  EXPECT_EQ(previews->FilePath(), "/f.sketch");
  EXPECT_FALSE(previews->OutputPathFormat().has_value());

  auto listed = Parse(R"({"_type":"generate-previews","objectIds":["x"],"objectIdsCount":7,"scale":2})");
  auto* inline_ids = dynamic_cast<GeneratePreviewsMessage*>(listed.get());
  EXPECT_EQ(*inline_ids->ObjectIds(), std::vector<std::string>{"x"});
  // A count given in the message wins over the length of the list: 7 here, although only one id is
  // listed.
  EXPECT_EQ(*inline_ids->ObjectIdsCount(), 7);
  EXPECT_EQ(inline_ids->Scale(), 2.0);
  // The temporary message lives until the end of the full expression, so the raw pointer from the
  // cast is still valid when Scale runs.
  EXPECT_FALSE(
      dynamic_cast<GeneratePreviewsMessage*>(Parse(R"({"_type":"generate-previews"})").get())->Scale().has_value());

  testutil::WriteFileOrDie(ids, "[\"a\",");
  // Parsing succeeds although the file is broken, because the file is opened only when the ids are
  // asked for; the failure then comes back as an error value.
  auto broken = Parse(R"({"_type":"generate-previews","objectIdsPath":")" + ids.string() + R"("})");
  auto result = dynamic_cast<GeneratePreviewsMessage*>(broken.get())->ObjectIds();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message().starts_with("Exception reading object ids, ")) << result.error().Message();
}

}  // namespace
}  // namespace sketchplugin::sdk
