// The plug-in's keyed JSON coder between object graphs and the JSON that the
// container's files hold, and that the command-line program and the service
// read back:
// - model objects are objects with "$class" and the members they encode;
// - byte data is {"$class": "NSData", "$data$": <standard padded base64>};
// - dictionary keys that are byte data or numbers become "$data$<base64>",
//   "$integer$<n>" and "$float$<decimal>";
// - an instance (model object, dictionary, array, byte data) met a second
//   time is written as {"$alias": <key path of its first place>}, the root as
//   "$root"; key paths join keys and array indexes with ".";
// - floating-point numbers are rounded to 16 fraction digits (json_number.h);
// - members are written in case-insensitive order of their names, names that
//   differ only in case in byte order, so one graph always gives one text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Host;
class KeyedCoder;
class ModelObject;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::sdk {

inline const base::Error ErrNaNInArray = base::Error::New("a NaN or infinite number cannot be an array element");
inline const base::Error ErrUnknownKeyType = base::Error::New("a dictionary key is neither text, byte data nor number");
inline const base::Error ErrUnexpectedReference = base::Error::New("unexpected reference");
inline const base::Error ErrSerialize = base::Error::New("could not serialize JSON");
// The serializer met a value it cannot write (a number that is not finite,
// nesting beyond the limit); the container's writer tells the user.
inline const base::Error ErrInvalidJSONWrite = base::Error::WithCause("invalid value in JSON write", ErrSerialize);
inline const base::Error ErrUnreadableElement = base::Error::New("an array element could not be read");
inline const base::Error ErrUnresolvedAlias = base::Error::New("alias names nothing that was read");
inline const base::Error ErrInvalidData = base::Error::New("invalid base64 data");

struct GraphValue;

// Byte data; `class_name` is its coding class ("NSData", "NSMutableData").
struct ByteData {
  std::string bytes;
  std::string class_name = "NSData";
};

struct GraphKey {
  enum class Kind { kText, kBytes, kInteger, kFloat, kDouble, kOther };
  Kind kind = Kind::kText;
  std::string text;  // the text or the bytes
  int64_t integer = 0;
  double number = 0;

  static GraphKey Text(std::string text) { return {Kind::kText, std::move(text)}; }
  static GraphKey Bytes(std::string bytes) { return {Kind::kBytes, std::move(bytes)}; }
  static GraphKey Integer(int64_t i) { return {Kind::kInteger, {}, i}; }
  static GraphKey Float(float f) { return {Kind::kFloat, {}, 0, f}; }
  static GraphKey Double(double d) { return {Kind::kDouble, {}, 0, d}; }
  friend bool operator==(const GraphKey&, const GraphKey&) = default;
};

struct DictionaryEntry;
using Dictionary = std::vector<DictionaryEntry>;
using Array = std::vector<GraphValue>;

// One value of a graph. Arrays, dictionaries, byte data and model objects are
// shared instances: the same pointer in two places is one instance, written
// once in full and then as an alias. A `json` value is a tree such as a model
// object's properties; its maps and lists are dictionaries and arrays, their
// handles the instances.
struct GraphValue {
  enum class Kind {
    kNull, kBool, kInt, kFloat, kDouble, kText, kMutableText, kDate,
    kBytes, kArray, kDictionary, kObject, kJSON,
    kPlaceholder,  // while reading: an alias whose target comes later
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;  // also a date's seconds since 2001-01-01 UTC
  std::string text;
  std::shared_ptr<ByteData> bytes;
  std::shared_ptr<Array> array;
  std::shared_ptr<Dictionary> dictionary;
  std::shared_ptr<hostapi::ModelObject> object;
  base::json::Value json;

  static GraphValue Bool(bool b);
  static GraphValue Int(int64_t i);
  static GraphValue Float(float f);
  static GraphValue Double(double d);
  static GraphValue Text(std::string text);
  static GraphValue MutableText(std::string text);
  static GraphValue Date(double since_2001);
  static GraphValue Bytes(std::shared_ptr<ByteData> bytes);
  static GraphValue Of(std::shared_ptr<Array> array);
  static GraphValue Of(std::shared_ptr<Dictionary> dictionary);
  static GraphValue Of(std::shared_ptr<hostapi::ModelObject> object);
  static GraphValue Json(base::json::Value json);

  bool IsNull() const { return kind == Kind::kNull; }
  // The instance behind an aliasable value; null for the other kinds.
  const void* Instance() const;
  // The entry under a text key of a dictionary; null when absent.
  const GraphValue* Find(std::string_view key) const;
};

struct DictionaryEntry {
  GraphKey key;
  GraphValue value;
};

// Makes the object of a coded class from the coder, which is positioned on
// its JSON object; none when it cannot.
class JSONCoder;
using ClassFactory = std::function<std::optional<GraphValue>(JSONCoder& coder)>;

class JSONCoder {
 public:
  // "$class".
  static std::string_view ClassNameKey();

  // The process-wide table of classes to make for coded names; a later call
  // for a name replaces the earlier. Safe to call from several threads.
  static void SetClassForClassName(ClassFactory factory, std::string_view name);

  // The JSON bytes of a graph, compact unless `pretty`. A root that is null
  // gives "{}".
  static base::Result<std::string> ArchivedDataWithRootObject(const GraphValue& root, bool pretty = false);
  // Writes the compact bytes to a file, replacing it atomically; on failure
  // the file is left as it was.
  [[nodiscard]] static base::Error ArchiveRootObjectToFile(const GraphValue& root, const std::filesystem::path& path);

  // Reads JSON bytes. Bytes that are not a JSON object or array read as null;
  // a broken graph (unknown class in an array, bad base64, an alias in an
  // array whose target never came) is an error.
  static base::Result<GraphValue> UnarchiveObjectWithData(std::string_view data, hostapi::Host* host = nullptr);
  static base::Result<GraphValue> UnarchiveObjectWithFile(const std::filesystem::path& path,
                                                          hostapi::Host* host = nullptr);
  static base::Result<GraphValue> UnarchiveObjectWithJSON(const base::json::Value& tree,
                                                          hostapi::Host* host = nullptr);

  // `host` makes the host's model classes when reading (InitWithUnarchiver);
  // without one only the table's and the platform's classes are known.
  explicit JSONCoder(hostapi::Host* host = nullptr);
  virtual ~JSONCoder();

  // Writes a graph and returns its tree; with `write_data`, also its bytes
  // (Data()). Nothing is kept when it fails.
  base::Result<base::json::Value> ArchiveRootObject(const GraphValue& root, bool pretty = false,
                                                    bool write_data = true);
  const std::string& Data() const { return data_; }

  // Reads a whole graph from a tree.
  base::Result<GraphValue> UnarchiveRootObjectWithJSON(const base::json::Value& tree);

  // Whether "$integer$" and "$float$" member names read back as text keys.
  virtual bool UnarchiveNumberKeysAsStrings() const { return false; }

  // A host object of the named class, initialised from the current coded
  // object (InstanciateObject); none without a host or for a class it lacks.
  // Entries of the class table for host classes call this.
  std::optional<GraphValue> InstantiateHostClass(std::string_view class_name);

  // Primitives on the current object, for model objects and class factories.
  void EncodeObject(const GraphValue& value, std::string_view key);
  // Encodes only when the instance was already written in this run.
  void EncodeConditionalObject(const GraphValue& value, std::string_view key);
  void EncodeBool(bool value, std::string_view key);
  void EncodeInt32(int32_t value, std::string_view key);
  void EncodeInt64(int64_t value, std::string_view key);
  void EncodeFloat(float value, std::string_view key);
  void EncodeDouble(double value, std::string_view key);
  void EncodeBytes(std::string_view bytes, std::string_view key);
  // Only "workspace" is expected, and nothing is written for it.
  void EncodeReferences(std::string_view key);

  bool ContainsValueForKey(std::string_view key) const;
  // Null when absent.
  GraphValue DecodeObjectForKey(std::string_view key);
  bool DecodeBoolForKey(std::string_view key, bool fallback = false) const;
  int32_t DecodeIntForKey(std::string_view key) const;
  int32_t DecodeInt32ForKey(std::string_view key) const;  // the low 32 bits of the 64-bit value
  int64_t DecodeInt64ForKey(std::string_view key, int64_t fallback = 0) const;
  double DecodeDoubleForKey(std::string_view key, double fallback = 0) const;
  float DecodeFloatForKey(std::string_view key) const;
  std::string DecodeBytesForKey(std::string_view key);
  void DecodeReferences(std::string_view key);
  // The member names of the current object.
  std::vector<std::string> AllKeys() const;

 protected:
  // Initialises a new host object from the decoder; here with the host's
  // initWithUnarchiver:.
  virtual std::shared_ptr<hostapi::ModelObject> InstanciateObject(std::string_view class_name,
                                                                  hostapi::KeyedCoder& decoder);
  hostapi::Host* host() const;

  class Impl;
  std::unique_ptr<Impl> impl_;

 private:
  std::string data_;
};

// Writes a tree made by the coder as JSON: members in the coder's order,
// numbers in its layout. Fails for NaN or infinite numbers, for a root that
// is neither object nor array and for nesting beyond base::json::kMaxDepth.
[[nodiscard]] base::Error WriteTree(const base::json::Value& tree, bool pretty, std::string& out);

// The order of member names: case-insensitive (ASCII), then byte order.
bool MemberNameLess(std::string_view a, std::string_view b);

}  // namespace sketchplugin::sdk
