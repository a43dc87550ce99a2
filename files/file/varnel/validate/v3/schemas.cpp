/*
 * Defines the draft-06 schemas for the info and manifest of container version 3, which v3.cpp
 * passes to the blob check. They cover the shape of the two blobs; whether the listed ids exist is
 * left to the object check.
 */
#include "files/file/varnel/validate/v3/v3.h"

namespace files::file::varnel::validate::v3 {

// The application versions are strings here. A number, as in "appFileVersion":45, breaks that
// rule, but in the tests the reader rejects such a document before this schema is applied.
const std::string_view kInfoSchema = R"({
  "$schema": "http://json-schema.org/draft-06/schema#",
  "title": "info of a stored document, container version 3",
  "type": "object",
  "properties": {
    "appFileCompatVersion": {"type": "string",
                             "description": "file compatibility version of the design application's format"},
    "appFileVersion": {"type": "string", "description": "file version of the design application's format"},
    "appVersion": {"type": "string", "description": "display version of the design application"},
    "id": {"type": "string", "description": "file id"},
    "originalId": {"type": "string", "description": "the id the file had when it was imported"},
    "name": {"type": "string", "description": "file name"},
    "type": {"type": "string", "description": "file kind"},
    "version": {"type": "integer", "description": "container format version"}
  },
  "required": ["id", "name", "type", "version"]
})";

// The maps are keyed by free names, so the pattern "." applies the entry's definition to any key
// of at least one character: "dependencies":{"d":null} fails at dependencies.d. "dependencies" and
// "resources" may be absent, while "pages" and "shared" are required, though "shared":{} is
// enough. Unlike in the version-1 schema, a page's "layers" must be an array when present; null
// fails. References require nothing but their id, so a dependency without "dependentIds" passes.
const std::string_view kManifestSchema = R"({
  "$schema": "http://json-schema.org/draft-06/schema#",
  "title": "manifest of a stored document, container version 3",
  "type": "object",
  "definitions": {
    "objectId": {"type": "string", "description": "an object id, as a rule a UUID"},
    "objectReference": {
      "type": "object",
      "properties": {"id": {"$ref": "#/definitions/objectId"}},
      "required": ["id"]
    },
    "objectReferences": {"type": "array", "items": {"$ref": "#/definitions/objectReference"}},
    "dependencyReference": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/objectId"},
        "type": {"type": "string", "description": "the design application's own type of the dependency"},
        "rel": {"type": "string", "description": "the relationship, such as resource, shared or data"},
        "dependentIds": {"type": "array", "items": {"$ref": "#/definitions/objectId"},
                         "description": "the objects that depend on it"}
      },
      "required": ["id"]
    },
    "resourceReference": {
      "type": "object",
      "properties": {
        "id": {"type": "string", "description": "the SHA of the resource's bytes"},
        "name": {"type": "string"},
        "type": {"type": "string", "description": "such as png, image/png or application/x-font-ttf"}
      },
      "required": ["id"]
    },
    "pageReference": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/objectId"},
        "layers": {"$ref": "#/definitions/objectReferences"}
      },
      "required": ["id"]
    }
  },
  "properties": {
    "dependencies": {"type": "object", "patternProperties": {".": {"$ref": "#/definitions/dependencyReference"}}},
    "pages": {"type": "array", "items": {"$ref": "#/definitions/pageReference"}},
    "resources": {"type": "object", "patternProperties": {".": {"$ref": "#/definitions/resourceReference"}}},
    "shared": {"type": "object", "patternProperties": {".": {"$ref": "#/definitions/objectReferences"}},
               "description": "each collection of shared objects by its name"}
  },
  "required": ["pages", "shared"]
})";

}  // namespace files::file::varnel::validate::v3
