# Prints, for every page of a .sketch in the document's page order, a line
# "page <id>", then one line "<object id>\t<name>" per layer below it, each
# layer before its children.
import json
import sys
import zipfile

z = zipfile.ZipFile(sys.argv[1])
doc = json.loads(z.read("document.json"))


def walk(layer):
    for child in layer.get("layers", []):
        name = child.get("name", "")
        print("%s\t%s" % (child.get("do_objectID", ""), name if isinstance(name, str) else ""))
        walk(child)


for ref in doc["pages"]:
    page = json.loads(z.read(ref["_ref"] + ".json"))
    print("page " + page["do_objectID"])
    walk(page)
