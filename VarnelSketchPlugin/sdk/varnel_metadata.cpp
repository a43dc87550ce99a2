/*
 * Converts the metadata of a tracked Sketch file between extended attributes, the document's
 * stored values, JSON and a SketchVarnelMetadata record. Readers of a file or document first
 * produce an attribute dictionary, which MapDictionary copies into the record; the factory methods
 * then pass a save path that was read in through KeepSavePathInside. That step has to come after
 * the read, because IsReadOnly, and with it MetadataKey and RepoOutOfSyncError, depends on whether
 * a save path is left. One table pairs each text attribute with its member here and its field in
 * the files record, so that reading, writing and listing stay in step.
 */
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/runtime/sketch_commander.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"
#include "files/varnel/varnelv2/metadata.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using Record = files::varnelv2::Metadata;
using Text = SketchVarnelMetadata::Text;

// The text attributes with the field of the record that holds each: the
// record's older spellings are the ones the plug-in reads.
struct TextAttribute {
  std::string_view name;
  Text SketchVarnelMetadata::*property;
  std::string Record::*field;
};
// A text attribute added here is picked up by DictionaryOf, AttributeNames, MapDictionary,
// SaveToUrl and ToDictionary. The version is a number and so is handled after each of those loops,
// and InitWithJSON keeps its own list of keys.
constexpr TextAttribute kTextAttributes[] = {
    {"name", &SketchVarnelMetadata::name, &Record::Name},
    {"fileId", &SketchVarnelMetadata::fileId, &Record::FileID},
    {"savePath", &SketchVarnelMetadata::savePath, &Record::SavePathDeprecated},
    {"branchId", &SketchVarnelMetadata::branchId, &Record::BranchID},
    {"branchName", &SketchVarnelMetadata::branchName, &Record::BranchName},
    {"projectId", &SketchVarnelMetadata::projectId, &Record::ProjectID},
    {"projectName", &SketchVarnelMetadata::projectName, &Record::ProjectName},
    {"baseSHA", &SketchVarnelMetadata::baseSHA, &Record::BaseSHADeprecated},
    {"fileTreeSHA", &SketchVarnelMetadata::fileTreeSHA, &Record::FileTreeSHADeprecated},
};
constexpr std::string_view kVersionAttribute = "varnelFileVersion";

// The attribute dictionary of a record: every attribute whose field is set.
json::Map DictionaryOf(const Record& record) {
  json::Map dictionary;
  for (const auto& a : kTextAttributes) {
    // The record has no unset state, so an empty text, like a version of 0 below, counts as
    // missing and gets no entry.
    if (!(record.*a.field).empty()) dictionary.Set(a.name, record.*a.field);
  }
  if (record.VersionDeprecated != 0) dictionary.Set(kVersionAttribute, record.VersionDeprecated);
  return dictionary;
}

std::string Described(const std::optional<json::Map>& map) {
  if (!map) return "(null)";
  auto text = json::Encode(*map);
  return text ? *text : "{}";
}

std::string Or(const Text& text) { return text.value_or("(null)"); }

// Takes the first key that holds text. A key of another type is passed over, so with "sha" and
// "baseSHA" a numeric "sha" still lets "baseSHA" answer.
Text FirstText(const json::Map& json, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const auto* v = json.Find(key); v && v->IsText()) return v->AsText();
  }
  return std::nullopt;
}

}  // namespace

// The sentence is both the error's message and the "description" in its payload, so a change of
// wording has to be made twice.
const base::Error ErrBranchMismatch = base::Error::WithPayload(
    "This file is from a branch that is not the current branch. Changes will not be saved to Varnel. Please reopen "
    "from Varnel if you wish to edit.",
    DomainError{"com.varnelapp.repoerror.branchMismatch", 5000,
                json::Map{{"title", "Not Current Branch"},
                          {"description",
                           "This file is from a branch that is not the current branch. Changes will not be saved to "
                           "Varnel. Please reopen from Varnel if you wish to edit."}}});

const std::vector<std::string_view>& SketchVarnelMetadata::AttributeNames() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const auto& a : kTextAttributes) names.push_back(a.name);
    names.push_back(kVersionAttribute);
    return names;
  }();
  return kNames;
}

std::string SketchVarnelMetadata::XattrKey(std::string_view attribute) {
  return std::string(kVarnelMetadataKey) + "." + std::string(attribute);
}

std::optional<json::Map> SketchVarnelMetadata::ReadMetadataFromURL(const fs::path& url) {
  std::error_code ec;
  if (url.empty() || !fs::exists(url, ec)) return std::nullopt;
  logging::Logger()->info("reading metadata from xattr '{}'", url.filename().string());
  auto read = files::varnelv2::ReadMetadataFromXattrs(url);
  // A failed read, metadata of another type and a wrapper without a record all end as an empty
  // dictionary; only the failed read is logged as an error.
  const auto* wrapper = read ? dynamic_cast<const files::varnel::internal::MetadataWrapper*>(read->get()) : nullptr;
  if (!read) logging::Logger()->error("could not read xattr metadata of {}: {}", url.string(), read.error().Message());
  json::Map dictionary = wrapper && wrapper->Record() ? DictionaryOf(*wrapper->Record()) : json::Map();
  logging::Logger()->info("xattr metadata {}", Described(dictionary));
  // None instead of an empty map is what sends ReadMetadata on to its next source.
  if (dictionary.Empty()) return std::nullopt;
  return dictionary;
}

// Merges instead of replacing: a member whose attribute is missing or empty keeps the value it
// had.
void SketchVarnelMetadata::MapDictionary(const json::Map& dictionary) {
  // The one reader of the record's map: types are taken leniently (a version as text or number).
  auto record = files::varnelv2::NewMetadataFromMap(dictionary);
  for (const auto& a : kTextAttributes) {
    if (!((*record).*a.field).empty()) this->*a.property = (*record).*a.field;
  }
  if (record->VersionDeprecated != 0) varnelFileVersion = record->VersionDeprecated;
}

void SketchVarnelMetadata::ReadMetadata(const runtime::SketchCommander& commander) {
  auto doc = document.lock();
  if (!doc) return;
  const fs::path url = doc->FileURL();
  logging::Logger()->info("read metadata '{}'", url.filename().string());
  // The sources are alternatives, not layers: the first that yields a map supplies all values. If
  // the file yields just a project id, the document's stored map is not used to fill in the rest.
  auto found = ReadMetadataFromURL(url);
  if (!found) {
    logging::Logger()->info("read metadata from document '{}'", url.filename().string());
    if (auto value = commander.ValueOnDocument("metadata", *doc); value && value->IsMap()) found = value->AsMap();
    logging::Logger()->info("document metadata {}", Described(found));
  }
  if (!found) {
    auto data = doc->DocumentDataObject();
    auto pages = data ? data->Pages() : std::vector<std::shared_ptr<hostapi::ModelObject>>();
    if (!pages.empty()) {
      logging::Logger()->info("read metadata from document page '{}'", url.filename().string());
      if (auto value = commander.ValueOnLayer("metadata", *pages.front()); value && value->IsMap()) {
        found = value->AsMap();
      }
      logging::Logger()->info("page metadata {}", Described(found));
    }
  }
  if (found) MapDictionary(*found);
}

// The check works on the text of the paths and follows no symbolic links. With /h/repos as the
// store, /h/repos/p1/f1.varnel is p1/f1.varnel relative to it and stays, while /h/repos/../x
// normalises to /h/x, relative ../x, and is dropped. Dropping the path makes the record read-only.
void SketchVarnelMetadata::KeepSavePathInside(const fs::path& repos) {
  if (!savePath || savePath->empty()) return;
  const fs::path path = fs::path(*savePath).lexically_normal();
  const fs::path root = repos.lexically_normal();
  auto rel = path.lexically_relative(root);
  // The relative path is empty when the two cannot be related, such as a relative save path
  // against an absolute store, and "." when the save path is the store folder itself; neither is
  // accepted.
  if (path.is_absolute() && !rel.empty() && *rel.begin() != ".." && rel != ".") return;
  logging::Logger()->error("ignoring save path outside the store: {}", *savePath);
  savePath.reset();
}

std::optional<SketchVarnelMetadata> SketchVarnelMetadata::MetadataWithExistingDocument(
    const std::shared_ptr<hostapi::Document>& document, const runtime::SketchCommander& commander,
    const SketchURLManager& urls) {
  if (!document) return std::nullopt;
  const std::string path = document->FileURL().lexically_normal().string();
  const std::string editing = urls.VarnelDocumentsURL().lexically_normal().string();
  // An empty editing folder is refused before the search, since an empty string is found in every
  // path.
  if (path.empty() || editing.empty() || path.find(editing) == std::string::npos) return std::nullopt;
  SketchVarnelMetadata metadata;
  metadata.document = document;
  metadata.ReadMetadata(commander);
  metadata.KeepSavePathInside(urls.ReposURL());
  return metadata;
}

SketchVarnelMetadata SketchVarnelMetadata::MetadataWithURL(const fs::path& url, const SketchURLManager& urls) {
  SketchVarnelMetadata metadata;
  if (auto found = ReadMetadataFromURL(url)) metadata.MapDictionary(*found);
  metadata.KeepSavePathInside(urls.ReposURL());
  return metadata;
}

base::Result<SketchVarnelMetadata> SketchVarnelMetadata::InitWithJSON(const json::Map& json,
                                                                      const SketchURLManager& urls) {
  SketchVarnelMetadata m;
  struct Required {
    std::initializer_list<std::string_view> keys;
    Text SketchVarnelMetadata::*property;
    const char* missing;
  };
  // The order of the rows decides which error is reported when several keys are missing. Where a
  // row lists two keys, the first is preferred.
  const Required kRequired[] = {
      {{"projectId"}, &SketchVarnelMetadata::projectId, "project id missing from file metadata JSON"},
      {{"branchId"}, &SketchVarnelMetadata::branchId, "branch id missing from file metadata JSON"},
      {{"fileId"}, &SketchVarnelMetadata::fileId, "file id missing from file metadata JSON"},
      {{"fileTreeSha", "fileTreeSHA"}, &SketchVarnelMetadata::fileTreeSHA,
       "file tree sha missing from file metadata JSON"},
      {{"sha", "baseSHA"}, &SketchVarnelMetadata::baseSHA, "sha missing from file metadata JSON"},
      {{"name"}, &SketchVarnelMetadata::name, "name missing from file metadata JSON"},
  };
  for (const auto& r : kRequired) {
    m.*r.property = FirstText(json, r.keys);
    if (!(m.*r.property)) return std::unexpected(base::Error::New(r.missing));
  }
  m.projectName = FirstText(json, {"projectName"});
  m.branchName = FirstText(json, {"branchName"});
  const json::Value* version = json.Find("version");
  // A "version" that is not a number is treated like a missing one, so the older key still gets
  // its turn.
  if (!version || !version->IsNumber()) version = json.Find("varnelFileVersion");
  if (!version || !version->IsNumber()) {
    return std::unexpected(base::Error::New("file version missing from file metadata JSON"));
  }
  m.varnelFileVersion = static_cast<int64_t>(version->AsNumber());
  const json::Value* read_only = json.Find("readOnly");
  // Only an explicit false takes this branch; a missing or non-boolean "readOnly" leaves the
  // decision to the JSON's save path below.
  if (read_only && read_only->IsBool() && !read_only->AsBool()) {
    // "0123456789abcdef" becomes "HEAD/0123456789abcdef", the form by which ShortSha and
    // BaseFileName recognise an editable copy. The dereference holds because the loop above
    // returns when a required text is missing.
    m.baseSHA = "HEAD/" + *m.baseSHA;
    // File id "f1" gives f1.varnel in the project's folder. An id that fails the segment check,
    // such as "../../x", leaves the save path unset and the record read-only, but the call still
    // succeeds.
    if (auto repo = urls.RepoURL(*m.projectId); repo && !foundation::fileutil::CheckPathSegment("file id", *m.fileId)) {
      m.savePath = (*repo / (*m.fileId + ".varnel")).string();
    }
    return m;
  }
  m.savePath = FirstText(json, {"savePath"});
  m.KeepSavePathInside(urls.ReposURL());
  return m;
}

void SketchVarnelMetadata::SaveToUrl(const fs::path& url) const {
  if (url.empty()) {
    logging::Logger()->error("could not save xattr metadata, url nil");
    return;
  }
  const json::Map dictionary = ToDictionary();
  logging::Logger()->info("save xattr metadata {}: {}", url.filename().string(), Described(dictionary));
  // The whole record as varnel-cli writes it, so that its own readers agree.
  auto record = std::make_shared<Record>();
  // Unset members are written as empty text, or 0 for the version, which DictionaryOf leaves out
  // again on reading.
  for (const auto& a : kTextAttributes) (*record).*a.field = (this->*a.property).value_or("");
  record->VersionDeprecated = varnelFileVersion.value_or(0);
  record->ReadOnly = IsReadOnly();
  // The older field filled above keeps the "HEAD/" prefix; this one gets the bare SHA.
  record->SHA = ActualSHA();
  record->FileTreeSHA = fileTreeSHA.value_or("");
  record->Version = record->VersionDeprecated;
  files::varnelv2::MetadataWrapper wrapper(record);
  wrapper.SetLegacyValues(savePath.value_or(""));
  if (base::Error err = files::varnelv2::WriteXattrMetadata(url, wrapper)) {
    logging::Logger()->error("could not save xattr metadata {}: {}", url.string(), err.Message());
  }
}

void SketchVarnelMetadata::AddToDocument(const std::shared_ptr<hostapi::Document>& doc,
                                         runtime::SketchCommander* commander) const {
  if (!doc || !commander) {
    logging::Logger()->error("could not save metadata {} / {}", doc ? doc->DisplayName() : "(null)",
                             commander ? "commander" : "(null)");
    return;
  }
  // Fills the first two places ReadMetadata looks in, so the record can still be found when the
  // file loses its attributes. A failed attribute write does not undo the stored value.
  commander->SetValueOnDocument(json::Value(ToDictionary()), "metadata", doc.get());
  SaveToUrl(doc->FileURL());
}

void SketchVarnelMetadata::SaveToDocumentWithCommander(runtime::SketchCommander* commander) const {
  AddToDocument(document.lock(), commander);
}

json::Map SketchVarnelMetadata::ToDictionary() const {
  json::Map dictionary;
  for (const auto& a : kTextAttributes) {
    if (this->*a.property) dictionary.Set(a.name, *(this->*a.property));
  }
  if (varnelFileVersion) dictionary.Set(kVersionAttribute, *varnelFileVersion);
  return dictionary;
}

// Takes what follows the last slash: "HEAD/0123" gives "0123". Without a slash the whole text is
// returned, and an unset SHA gives an empty one.
std::string SketchVarnelMetadata::ActualSHA() const {
  const std::string base = baseSHA.value_or("");
  auto slash = base.rfind('/');
  return slash == std::string::npos ? base : base.substr(slash + 1);
}

// None is returned only for a HEAD value. "0123456789abcdef" gives "0123456", and an unset SHA
// gives empty text.
Text SketchVarnelMetadata::ShortSha() const {
  if (baseSHA.value_or("").find("HEAD") != std::string::npos) return std::nullopt;
  return ActualSHA().substr(0, 7);
}

std::string SketchVarnelMetadata::BaseFileName() const {
  if (!baseSHA) return name.value_or("");
  if (baseSHA->find("HEAD") != std::string::npos) return fmt::format("{} ({})", Or(name), Or(branchName));
  // The HEAD case has already returned, so ShortSha has a value here.
  return fmt::format("{} ({} @ {})", Or(name), Or(branchName), *ShortSha());
}

// An editable copy gives, for example, "p1/master/Master/f1/0123456789abcdef/0". ActualSHA keeps
// the "HEAD/" prefix out, so an editable and a read-only copy of the same commit differ only in
// the last part.
Text SketchVarnelMetadata::MetadataKey() const {
  if (!projectId) return std::nullopt;
  return fmt::format("{}/{}/{}/{}/{}/{}", *projectId, Or(branchId), Or(branchName), Or(fileId), ActualSHA(),
                     IsReadOnly() ? 1 : 0);
}

bool SketchVarnelMetadata::IsReadOnly() const { return !savePath || savePath->empty(); }

bool SketchVarnelMetadata::IsFromLegacyVarnelFile() const { return !varnelFileVersion || *varnelFileVersion < 2; }

std::optional<fs::path> SketchVarnelMetadata::EditingFileURL(const SketchURLManager& urls) const {
  // The short SHA is passed as empty text for a HEAD copy, whose path then has no commit folder.
  return urls.EditFileURL(SketchURLManager::SketchFilename(BaseFileName()), fileId.value_or(""),
                          branchId.value_or(""), ShortSha().value_or(""));
}

std::string SketchVarnelMetadata::Description() const {
  return fmt::format("RTOSketchVarnelMetadata: {} / {} / {} / {} / {} / {} / {}", Or(name), Or(savePath),
                     Or(branchId), Or(branchName), Or(projectId), Or(projectName), Or(baseSHA));
}

base::Error SketchVarnelMetadata::RepoOutOfSyncError(const api::VarnelAPI& api) const {
  if (IsReadOnly()) return {};
  auto branch = api.CurrentBranchInfo(projectId.value_or(""));
  if (!branch) {
    logging::Logger()->error("[File] Exception checking current branch {}", branch.error().Message());
    // A failed query counts as a mismatch, so its real cause is found only in the log.
    return ErrBranchMismatch;
  }
  // An empty branch id in the reply raises no error, whereas a record without a branch mismatches
  // any branch that is named.
  if (!branch->branchID.empty() && branch->branchID != branchId.value_or("")) return ErrBranchMismatch;
  return {};
}

}  // namespace sketchplugin::sdk
