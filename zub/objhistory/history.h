// The last change of every design object of one commit: in which commit of
// the chain of first parents each file, page, layer and shared item last
// changed, with a guess of where its previous change is to be looked up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fileapi/types.h"
#include "store/storeapi/storeapi.h"

namespace base::json {
class Encoder;
}

namespace zub::objhistory {

// The causes of the package's failures, recognised after unwrapping.
inline const base::Error ErrIncompleteHistory = base::Error::New("cannot write incomplete history cache");
// Without its closing parenthesis: the text callers and logs already know.
inline const base::Error ErrInvalidInputData = base::Error::New("objhistory error (invalid input data");
inline const base::Error ErrInvalidRef = base::Error::New("objhistory error (invalid ref)");
inline const base::Error ErrInvalidFiles = base::Error::New("objhistory error (invalid files)");
inline const base::Error ErrMalformedSHA = base::Error::New("objhistory error (malformed sha)");
inline const base::Error ErrMalformedObject = base::Error::New("objhistory error (malformed object)");

// One object's last change. Records are not changed once placed in a history,
// so histories share them.
struct Object {
  std::string FileID;  // a file record's own id
  std::string ID;
  files::fileapi::ObjectType ObjectType;
  std::string SHA;                   // the commit of the last change
  store::storeapi::Timestamp Time;   // that commit's committer time
  std::string NextSHAGuess;          // where the previous change is looked up; never serialised

  // "f:<id>" for a file, else "f:<file id>,ot:<type>,o:<id>".
  std::string Ref() const;
  std::string String() const { return Ref(); }
  bool Valid() const { return !FileID.empty() && !ID.empty() && !SHA.empty(); }
};
using ObjectPtr = std::shared_ptr<const Object>;
using ObjectMap = std::map<std::string, ObjectPtr, std::less<>>;

struct History {
  std::string ProjectID;
  std::string SHA;  // white space trimmed
  ObjectMap Objects;  // by object key
  // Built for every object of the commit; only such histories are cached.
  // Never serialised: a history read back is not complete.
  bool Complete = false;

  // "p:<project id>,s:<sha>".
  std::string Ref() const;
  // A project and a SHA that is not one of the markers HEAD and LATEST.
  bool Valid() const;
};
using HistoryPtr = std::shared_ptr<History>;

// The map nodes of histories no longer needed, for the histories made after
// them: a branch build makes a record of every object for every commit, and
// a node taken over costs no allocation for it or its key.
class SpareNodes {
 public:
  // Takes the nodes of `objects`, leaving it empty.
  void Take(ObjectMap& objects);
  // objects[key] = record, in a spare node when there is one. `hint` as
  // for std::map: where the key goes, or end().
  void Put(ObjectMap& objects, ObjectMap::const_iterator hint, std::string_view key, ObjectPtr record);
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<ObjectMap::node_type> nodes_;  // the last is given first
};

// The empty history of a history key.
History ForRef(std::string_view key);

// The JSON forms: {"projectId","sha","objects"} and
// {"fileId","id","objectType","sha","timestamp"} with RFC 3339 times.
[[nodiscard]] base::Result<std::string> ObjectJSON(const Object& object);
[[nodiscard]] base::Result<std::string> HistoryJSON(const History& history);
// The history's JSON form into an encoder, with the encoder's layout.
void EncodeHistory(base::json::Encoder& enc, const History& history);

// "2006-01-02T15:04:05Z" or with the zone offset ("+02:00"), fractions of a
// second only when there are any.
std::string RFC3339(const store::storeapi::Timestamp& time);

}  // namespace zub::objhistory
