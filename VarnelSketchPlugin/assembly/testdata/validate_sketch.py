# Validates the JSON entries of a .sketch against the public file-format
# schemas; prints one line per entry kind: "<kind> ok" or "<kind> <error>".
import json, sys, zipfile
import jsonschema

schemas, path = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(path)


def check(kind, entries):
    schema = json.load(open(schemas + "/" + kind + ".schema.json"))
    validator = jsonschema.Draft7Validator(schema)
    for name in entries:
        error = next(iter(validator.iter_errors(json.loads(z.read(name)))), None)
        if error is not None:
            return kind + " " + name + ": " + error.message[:200]
    return kind + " ok"


print(check("document", ["document.json"]))
print(check("meta", ["meta.json"]))
print(check("page", [n for n in z.namelist() if n.startswith("pages/")]))
