/*
 * Checks the envelope and the request records built on it through what callers can observe:
 * decoded values, encoded JSON, files on disk and error texts. Tables of cases cover prefixes and
 * decoding; then a mix of messages is encoded and handed to python3, so that key order and value
 * types are judged by an independent JSON reader. The remaining tests build requests through
 * climsg and look at omitted keys, id files and their cleanup, and reply parsing. Running them
 * needs python3 and a /proc file system.
 */
#include "plugin/message/message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/fs.h"
#include "plugin/message/climsg/climsg.h"
#include "plugin/message/plgmsg/error.h"
#include "testutil/testutil.h"

namespace plugin::message {
namespace {

namespace fs = std::filesystem;

TEST(Envelope, PrefixesAndKinds) {
  struct Case {
    std::string_view type, kind;
    bool finished, progress, response;
  };
  // The second row keeps "finished:" in its kind because that prefix is tested first, when
  // "progress:" still stands before it. "open-progress:file" has a prefix only in the middle, so
  // it is a response but neither finished nor progress. The rows without the colon or with a
  // capital F show that the match is exact.
  const Case kCases[] = {
      {"finished:progress:close-files", "close-files", true, false, true},
      {"progress:finished:close-files", "finished:close-files", false, true, true},
      {"finished:", "", true, false, true},
      {"open-progress:file", "open-progress:file", false, false, true},
      {"finished", "finished", false, false, false},
      {"Finished:close-files", "Finished:close-files", false, false, false},
      {"server-ping", "server-ping", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    IncomingBaseMsg in;
    in.Typ = std::string(c.type);
    EXPECT_EQ(in.Type(), c.kind);
    EXPECT_EQ(in.IsFinished(), c.finished);
    EXPECT_EQ(in.IsProgress(), c.progress);
    EXPECT_EQ(in.IsResponse(), c.response);
    // The outgoing class has no progress or response test, so just the kind and the finished flag
    // are compared. Both classes must agree on these, as a reply is matched to its request by
    // them.
    BaseMsg out;
    out.Typ = in.Typ;
    EXPECT_EQ(out.Type(), c.kind);
    EXPECT_EQ(out.IsFinished(), c.finished);
  }
}

TEST(Envelope, IncomingDecoding) {
  // An absent, a null and an empty "error" must all read as no error. The second text also shows
  // that an unknown key is ignored, and since none of them has "_skipResponse", the flag keeps its
  // default false and a reply is wanted.
  for (std::string_view text : {R"({"_identifier":"a","_type":"finished:x"})",
                                R"({"_identifier":"a","_type":"finished:x","error":null,"other":[1]})",
                                R"({"_identifier":"a","_type":"finished:x","error":""})"}) {
    SCOPED_TRACE(text);
    auto in = base::json::DecodeRecord<IncomingBaseMsg>(text);
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    EXPECT_FALSE(in->Error());
    EXPECT_TRUE(in->NeedResponse());
  }
  auto failed = base::json::DecodeRecord<IncomingBaseMsg>(R"({"_identifier":"a","_type":"x","error":"it broke","_skipResponse":true})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Error().Message(), "it broke");
  EXPECT_FALSE(failed->NeedResponse());
  // The plain envelope has no reply of its own, so the base version of NewResponse refuses and
  // names the type as it was read.
  EXPECT_EQ(failed->NewResponse().error().Message(), "response not supported for type x");

  // The first two inputs are not JSON objects; the other two are objects with a value of the wrong
  // type, which fails the decoding instead of leaving the field at its default.
  for (std::string_view bad : {"[1]", "not json", R"({"_type":5})", R"({"_skipResponse":"yes"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::json::DecodeRecord<IncomingBaseMsg>(bad).has_value());
  }
}

TEST(Envelope, NewBaseMsg) {
  // A set drops duplicates, so its final size equals the number of rounds only when every
  // identifier was different.
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    BaseMsg msg = NewBaseMsg("server-ping");
    EXPECT_EQ(msg.Typ, "server-ping");
    EXPECT_EQ(msg.Identifier.size(), 36u);
    // In the text form of a UUID, 8 digits, a hyphen, 4 digits and a hyphen take indexes 0 to 13,
    // which puts the version digit at index 14.
    EXPECT_EQ(msg.Identifier[14], '4') << "version 4";
    ids.insert(msg.Identifier);
  }
  EXPECT_EQ(ids.size(), 100u);
  // The test program's own folder, where varnel-cli would sit beside it.
  EXPECT_EQ(NewBaseMsg("x").CLIPath, (fs::read_symlink("/proc/self/exe").parent_path() / "varnel-cli").string());
}

TEST(Envelope, CLIPathFor) {
  EXPECT_EQ(CLIPathFor("./varneld", std::string("/opt/app")), "/opt/app/varnel-cli");
  // "bin/.." cancels out and the double slash collapses, leaving /opt/app/tools/varneld, whose
  // last part is then replaced by varnel-cli.
  EXPECT_EQ(CLIPathFor("bin/../tools//varneld", std::string("/opt/app")), "/opt/app/tools/varnel-cli");
  // An absolute executable needs no start folder; the "." part is still dropped.
  EXPECT_EQ(CLIPathFor("/usr/./lib/x/varneld", std::nullopt), "/usr/lib/x/varnel-cli");
  // Without a start folder a relative path cannot be anchored, so the result is empty rather than
  // relative.
  EXPECT_EQ(CLIPathFor("./varneld", std::nullopt), "");
  EXPECT_EQ(CLIPathFor("", std::string("/opt")), "");
}

// The key order and values as python3's json module reads them, one object a
// line: "key=value" pairs joined by blanks, values in JSON.
std::string PythonView(const std::string& lines) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "in.jsonl", lines);
  testutil::WriteFileOrDie(dir / "view.py",
                           "import json, sys\n"
                           "data = open(sys.argv[1]).read()\n"
                           "assert data.endswith('\\n') and '\\n\\n' not in data\n"
                           "for line in data.splitlines():\n"
                           "    pairs = json.loads(line, object_pairs_hook=list)\n"
                           "    print(' '.join(k + '=' + json.dumps(v) for k, v in pairs))\n");
  // The command runs inside the temporary folder, which is why the script and its input can be
  // named without a path.
  return testutil::MustRun("python3 view.py in.jsonl", dir.path());
}

TEST(Envelope, WireFormAsPythonReadsIt) {
  climsg::CloseFiles close;
  close.ProjectID = "p";
  close.BranchID = "b";
  close.Identifier = "id1";
  // Clearing the path drops "_cliPath" from the object, so the expected text does not depend on
  // the folder the test program runs from. The second message sets a fixed path instead, to show
  // where the key goes.
  close.CLIPath = "";
  climsg::OpenFile open;
  open.Identifier = "id2";
  open.CLIPath = "/x/varnel-cli";
  open.Trace = "1:2:0:1";
  open.FilePath = "/f.sketch";
  open.ClientIdentifier = "k";
  // The file ids are left unset here and come out as null, whereas the upgrade request below is
  // given an empty list and comes out with [].
  climsg::NotifyCommit commit;
  commit.Identifier = "id3";
  commit.CLIPath = "";
  climsg::UnsupportedFileVersion unsupported;
  unsupported.Identifier = "id4";
  unsupported.CLIPath = "";
  unsupported.SHA = "abc";
  climsg::ExportBitmaps bitmaps;
  bitmaps.Identifier = "id5";
  bitmaps.CLIPath = "";
  bitmaps.SHA = "def";
  bitmaps.LayerCount = 3;
  bitmaps.Scale = 2;
  climsg::UpgradeFilesAtPaths upgrade;
  upgrade.Identifier = "id6";
  upgrade.CLIPath = "";
  upgrade.FilePaths = std::vector<std::string>{};
  // The reply's constructor does not fill in a CLI path, so there is nothing to clear. Its type is
  // passed with the prefix and goes on the wire unchanged.
  plgmsg::Error reply("finished:server-ping", "id7", "internal error - could not handle request");

  std::string lines;
  // The messages are encoded through base-class pointers, so each one has to override MarshalJSON
  // for its own fields to appear after the envelope's. Their order here must match the lines of
  // the expected text.
  for (const Outgoing* msg : std::initializer_list<const Outgoing*>{&close, &open, &commit, &unsupported, &bitmaps,
                                                                   &upgrade, &reply}) {
    auto json = msg->MarshalJSON();
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    // The script insists on a final newline and no blank lines, so each object has to be encoded
    // on a single line.
    lines += *json + "\n";
  }
  EXPECT_EQ(PythonView(lines),
            "_type=\"close-files\" _identifier=\"id1\" _skipResponse=false ClientIdentifier=\"\" projectId=\"p\" "
            "branchId=\"b\" saveFiles=false closeReadOnly=false\n"
            "_type=\"open-file\" _identifier=\"id2\" _skipResponse=false trace=\"1:2:0:1\" "
            "_cliPath=\"/x/varnel-cli\" ClientIdentifier=\"k\" filePath=\"/f.sketch\"\n"
            "_type=\"notify-commit\" _identifier=\"id3\" _skipResponse=false ClientIdentifier=\"\" projectId=\"\" "
            "branchId=\"\" status=\"\" fileIds=null\n"
            "_type=\"unsupported-file-version\" _identifier=\"id4\" _skipResponse=false ClientIdentifier=\"\" "
            "projectId=\"\" branchId=\"\" sha=\"abc\" fileId=\"\"\n"
            "_type=\"export-bitmap\" _identifier=\"id5\" _skipResponse=false ClientIdentifier=\"\" "
            "varnelFilePath=\"\" SHA=\"def\" layerIdsPath=\"\" layerIdsCount=3 outputPathFormat=\"\" scale=2\n"
            "_type=\"upgrade-files-at-paths\" _identifier=\"id6\" _skipResponse=false ClientIdentifier=\"\" "
            "filePaths=[] resetColorProfile=false\n"
            "_type=\"finished:server-ping\" _identifier=\"id7\" _skipResponse=false ClientIdentifier=\"\" "
            "error=\"internal error - could not handle request\"\n");
}

TEST(Requests, OmittedKeys) {
  climsg::CloseFiles close;
  // An empty list and a false "readOnly" are left out altogether, unlike "saveFiles", which the
  // wire test above expects even when false.
  EXPECT_EQ(close.MarshalJSON()->find("fileIds"), std::string::npos);
  close.FileIDs = {"f"};
  EXPECT_NE(close.MarshalJSON()->find(R"("fileIds":["f"])"), std::string::npos);
  climsg::OpenFile open;
  EXPECT_EQ(open.MarshalJSON()->find("readOnly"), std::string::npos);
  open.ReadOnly = true;
  EXPECT_NE(open.MarshalJSON()->find(R"("readOnly":true)"), std::string::npos);
}

TEST(Requests, GeneratePreviewsAndTheirIdFile) {
  testutil::TempDir tmp;
  // With the fourth argument false the ids travel inside the message, and the keys that describe
  // an id file must be absent.
  auto inline_ids = climsg::NewGeneratePreviews("/d.sketch", "/out/%s.png", {"a", "b"}, false, 1, tmp.path());
  ASSERT_TRUE(inline_ids.has_value());
  std::string json = *(*inline_ids)->MarshalJSON();
  EXPECT_NE(json.find(R"("objectIds":["a","b"])"), std::string::npos);
  EXPECT_EQ(json.find("objectIdsPath"), std::string::npos);
  EXPECT_EQ(json.find("objectIdsCount"), std::string::npos);

  auto in_file = climsg::NewGeneratePreviews("/d.sketch", "/out/%s.png", {"a", "b"}, true, 1, tmp.path());
  ASSERT_TRUE(in_file.has_value());
  json = *(*in_file)->MarshalJSON();
  // The closing quote in the search text matters: without it, "objectIdsPath" and "objectIdsCount"
  // would match too.
  EXPECT_EQ(json.find("objectIds\""), std::string::npos);
  EXPECT_NE(json.find(R"("objectIdsCount":2)"), std::string::npos);
  // The id file sits one level down, in a folder of its own inside the temporary folder passed in.
  fs::path ids = (*in_file)->ObjectIDsPath;
  EXPECT_EQ(testutil::ReadFileOrDie(ids), R"(["a","b"])");
  EXPECT_TRUE(ids.filename().string().starts_with("object_ids"));
  EXPECT_TRUE(ids.parent_path().filename().string().starts_with("cli-export-bitmaps"));
  EXPECT_EQ(ids.parent_path().parent_path(), tmp.path());
  struct stat st{};
  ASSERT_EQ(stat(ids.c_str(), &st), 0);
  // The mask removes the file-type bits that stat reports along with the permissions. Only the
  // owner may read the id file or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ids.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An Error converts to true when something failed, so EXPECT_FALSE means success here.
  EXPECT_FALSE((*in_file)->Cleanup());
  EXPECT_FALSE(fs::exists(ids));
  EXPECT_TRUE(fs::exists(ids.parent_path())) << "the folder stays";
  EXPECT_FALSE((*in_file)->Cleanup()) << "an id file already gone is no failure";

  EXPECT_EQ(climsg::NewGeneratePreviews("/d", "f", {}, true, 1, tmp.path()).error().Message(),
            "no object ids provided");
  EXPECT_EQ(climsg::NewExportBitmaps("/d", "f", "s", {}, 1, tmp.path()).error().Message(), "no layerIDs provided");
  // The folder "missing" was never made, so the id file cannot be created. Only the start of the
  // message is compared, because the cause follows it.
  auto unwritable = climsg::NewExportBitmaps("/d", "f", "s", {"a"}, 1, tmp / "missing");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().Message().starts_with("failed to write ids to temp file: "));
}

TEST(Requests, SketchOpenFile) {
  const std::string sha40(40, 'a');
  struct Case {
    std::string sha, base, want_base;
  };
  // For "WorkingCopySHA", a base that is a 40-character hash gets "HEAD/" put in front, while
  // "HEAD" and "HEADS-UP" stay as they are. The last row has a real hash as its SHA, and then the
  // base is left alone as well.
  const Case kCases[] = {
      {"WorkingCopySHA", sha40, "HEAD/" + sha40},
      {"WorkingCopySHA", "HEAD", "HEAD"},
      {"WorkingCopySHA", "HEADS-UP", "HEADS-UP"},
      {sha40, sha40, sha40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sha + " " + c.base);
    auto msg = climsg::NewSketchOpenFile("/doc", "p", "P", "b", false, "B", c.sha, c.base, "");
    EXPECT_EQ(msg->BaseSHA, c.want_base);
    EXPECT_EQ(msg->SavePath, "/doc");
  }
  // The fifth argument makes the request read-only; the save path, which equals the document path
  // in the cases above, then disappears from the JSON.
  auto read_only = climsg::NewSketchOpenFile("/doc", "p", "P", "b", true, "B", sha40, sha40, "l");
  std::string json = *read_only->MarshalJSON();
  EXPECT_EQ(json.find("savePath"), std::string::npos);
  EXPECT_NE(json.find(R"("layerId":"l")"), std::string::npos);
}

TEST(Requests, ListOpenFilesReply) {
  climsg::ListOpenFiles request;
  auto decode = [&](std::string_view text) {
    auto reply = request.ParseResponse(text);
    EXPECT_TRUE(reply.has_value());
    // The cast gives null if the request decoded the reply into some other record, so the uses
    // below also depend on the reply's type.
    return std::dynamic_pointer_cast<climsg::ListOpenFilesResponse>(*reply);
  };
  // A missing and a null "files" both mean that no list was given, which differs from an empty
  // list, meaning no open files.
  EXPECT_FALSE(decode(R"({"_type":"finished:list-open-files"})")->Files.has_value());
  EXPECT_FALSE(decode(R"({"_type":"finished:list-open-files","files":null})")->Files.has_value());
  EXPECT_TRUE(decode(R"({"_type":"finished:list-open-files","files":[]})")->Files->empty());
  auto one = decode(R"({"_type":"finished:list-open-files","files":[{"fileId":"f","readOnly":true,"version":2}]})");
  ASSERT_EQ(one->Files->size(), 1u);
  EXPECT_EQ((*one->Files)[0].FileID, "f");
  EXPECT_TRUE((*one->Files)[0].ReadOnly);
  // One value of the wrong type deep inside the list fails the whole reply; no partial list is
  // returned.
  EXPECT_FALSE(request.ParseResponse(R"({"files":[{"version":"two"}]})").has_value());
}

}  // namespace
}  // namespace plugin::message
