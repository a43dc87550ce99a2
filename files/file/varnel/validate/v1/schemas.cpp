/*
 * Defines the two draft-06 JSON schemas as raw string constants that InfoSchema and ManifestSchema
 * hand to the blob check. The info schema serves container versions 0 and 1, while the manifest
 * schema also serves version 2, so a change to it reaches all three. Neither schema forbids
 * unlisted properties, so unknown keys pass. The header must stay included: its extern
 * declarations give the constants external linkage, which a namespace-scope const lacks by
 * default.
 */
#include "files/file/varnel/validate/v1/v1.h"

namespace files::file::varnel::validate::v1 {

// The application fields are optional, but their type is checked when they are present. Info
// without varnelVersion gives "(root): varnelVersion is required". The container version is not
// among the properties, so this schema puts no rule on it.
const std::string_view kInfoSchema = R"({
  "$schema": "http://json-schema.org/draft-06/schema#",
  "title": "info of a stored document, container versions 0 and 1",
  "type": "object",
  "properties": {
    "varnelVersion": {"type": "string", "description": "version or build number of the plug-in that saved the document"},
    "applicationBuildNNumber": {"type": "integer", "description": "Sketch's build number when saved"},
    "applicationVersion": {"type": "string", "description": "Sketch's display version when saved"},
    "id": {"type": "string", "description": "file id"},
    "name": {"type": "string", "description": "file name"},
    "type": {"type": "string", "description": "document kind, such as sketch or xd"}
  },
  "required": ["varnelVersion", "id", "name", "type"]
})";

// A page's "layers" and a shared object's "instances" may be null, because "items" applies to
// arrays alone; an element inside them may not. So {"id":"R","layers":null} passes, while a null
// first layer of the second page fails at pages.1.layers.0. "shared" must be an object but may be
// empty. Collections not named here, such as fonts and swatches, get no shape check from this
// schema, though the object check reads them.
const std::string_view kManifestSchema = R"({
  "$schema": "http://json-schema.org/draft-06/schema#",
  "title": "manifest of a stored document, container versions 0 to 2",
  "type": "object",
  "definitions": {
    "objectId": {"type": "string", "description": "an object id, as a rule a UUID"},
    "objectReference": {
      "type": "object",
      "properties": {"id": {"$ref": "#/definitions/objectId"}},
      "required": ["id"]
    },
    "objectReferences": {"type": "array", "items": {"$ref": "#/definitions/objectReference"}},
    "sharedObjectReference": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/objectId"},
        "instances": {"type": ["array", "null"], "items": {"$ref": "#/definitions/objectId"},
                      "description": "the layers that use the shared object"}
      },
      "required": ["id"]
    },
    "sharedObjectReferences": {"type": "array", "items": {"$ref": "#/definitions/sharedObjectReference"}},
    "libraryReference": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/objectId"},
        "layer-styles": {"$ref": "#/definitions/objectReferences"},
        "symbols": {"$ref": "#/definitions/objectReferences"},
        "text-styles": {"$ref": "#/definitions/objectReferences"}
      },
      "required": ["id"]
    },
    "pageReference": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/objectId"},
        "layers": {"type": ["array", "null"], "items": {"$ref": "#/definitions/objectReference"},
                   "description": "the page's direct children"}
      },
      "required": ["id"]
    }
  },
  "properties": {
    "colorSpace": {"type": "integer", "description": "colour space or profile of the document"},
    "libraries": {"type": "array", "items": {"$ref": "#/definitions/libraryReference"}},
    "pages": {"type": "array", "items": {"$ref": "#/definitions/pageReference"}},
    "shared": {
      "type": "object",
      "properties": {
        "colors": {"$ref": "#/definitions/objectReferences"},
        "gradients": {"$ref": "#/definitions/sharedObjectReferences"},
        "images": {"$ref": "#/definitions/sharedObjectReferences"},
        "layer-styles": {"$ref": "#/definitions/sharedObjectReferences"},
        "text-styles": {"$ref": "#/definitions/sharedObjectReferences"}
      }
    },
    "symbols": {"$ref": "#/definitions/sharedObjectReferences",
                "description": "each symbol with the instances that use it"}
  },
  "required": ["pages", "shared"]
})";

}  // namespace files::file::varnel::validate::v1
