# Compares two .sketch files as documents: pages put in place, images named
# by the SHA-1 of their bytes, and the values that assembly sets to defaults
# (or that taking a document apart drops) left out. Prints "same" or the
# first difference.
import hashlib, json, math, sys, zipfile

PAGE_DROPPED = {"isFlippedHorizontal", "isFlippedVertical", "style", "frame", "hasClickThrough", "exportOptions",
                "layerListExpandedType", "rotation", "nameIsFixed", "isLocked", "shouldBreakMaskChain", "isVisible",
                "zoomValue", "scrollOrigin"}
ARTBOARD_DROPPED = {"isFlippedHorizontal", "isFlippedVertical", "style", "hasClickThrough", "rotation", "nameIsFixed",
                    "isLocked", "isVisible", "shouldBreakMaskChain"}
DOCUMENT_CARRIED = {"do_objectID", "colorSpace", "currentPageIndex", "userInfo", "pages", "foreignSymbols",
                    "foreignLayerStyles", "foreignTextStyles"}
FOREIGN_SYMBOL_CARRIED = {"_class", "libraryID", "sourceLibraryName", "originalMaster", "symbolMaster", "do_objectID"}
PLUGIN_ENTRY = "com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065"


def drop_expanded(layer):
    # Not kept for library masters.
    if isinstance(layer, dict):
        layer.pop("layerListExpandedType", None)
        for child in layer.get("layers", []):
            drop_expanded(child)


def expand(path, carried):
    z = zipfile.ZipFile(path)

    def resolve(value):
        if isinstance(value, list):
            return [resolve(v) for v in value]
        if not isinstance(value, dict):
            return value
        ref = value.get("_ref")
        if value.get("_class") == "MSJSONFileReference" and isinstance(ref, str):
            if ref.startswith("images/"):
                return {"image": hashlib.sha1(z.read(ref)).hexdigest()}
            return resolve(json.loads(z.read(ref + ".json")))
        out = {k: resolve(v) for k, v in value.items()}
        # A symbol master's view setting is kept under its symbol id but looked
        # up under its object id, so it does not come back.
        if out.get("_class") == "symbolMaster":
            out.pop("layerListExpandedType", None)
        options = out.get("exportOptions")
        if isinstance(options, dict) and not options.get("exportFormats"):
            del out["exportOptions"]
        if isinstance(out.get("userInfo"), dict):
            out["userInfo"].pop(PLUGIN_ENTRY, None)
            if not out["userInfo"]:
                del out["userInfo"]
        return out

    whole = resolve(json.loads(z.read("document.json")))
    # Only what the container carries: the rest is the new document's own.
    document = {key: whole[key] for key in carried if key in whole}
    assets = whole.get("assets", {})
    document["assets"] = {key: assets[key] for key in ("colors", "gradients", "images") if key in assets}
    for key in ("layerStyles", "layerTextStyles"):
        if key in whole:
            document[key] = whole[key].get("objects")
    # Shared objects are kept by id, in no order; those without an id are
    # given one when taken apart.
    for objects in list(document["assets"].values()) + [document.get("layerStyles"), document.get("layerTextStyles")]:
        for value in objects or []:
            value.pop("do_objectID", None)
        (objects or []).sort(key=lambda v: json.dumps(v, sort_keys=True))
    # A library symbol keeps its library, name, id and masters.
    for symbol in document.get("foreignSymbols", []):
        for key in set(symbol) - FOREIGN_SYMBOL_CARRIED:
            del symbol[key]
        for master in ("originalMaster", "symbolMaster"):
            drop_expanded(symbol.get(master))
    for page in document.get("pages", []):
        for key in PAGE_DROPPED:
            page.pop(key, None)
        for layer in page.get("layers", []):
            if layer.get("_class") == "artboard":
                for key in ARTBOARD_DROPPED:
                    layer.pop(key, None)
    return document


def diff(a, b, path):
    if type(a) != type(b) and not (isinstance(a, (int, float)) and isinstance(b, (int, float))):
        return path + ": " + repr(a)[:100] + " / " + repr(b)[:100]
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return path + "." + k + " only in " + ("the first" if k in a else "the second")
            d = diff(a[k], b[k], path + "." + k)
            if d:
                return d
    elif isinstance(a, list):
        if len(a) != len(b):
            return path + ": lengths " + str(len(a)) + " / " + str(len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, path + "." + str(i))
            if d:
                return d
    elif isinstance(a, float) or isinstance(b, float):
        if not math.isclose(a, b, rel_tol=0, abs_tol=1e-12):
            return path + ": " + repr(a) + " / " + repr(b)
    elif a != b:
        return path + ": " + repr(a)[:100] + " / " + repr(b)[:100]
    return None


original = expand(sys.argv[1], DOCUMENT_CARRIED)
# A value the original lacks is the new document's default.
print(diff(original, expand(sys.argv[2], set(original) & DOCUMENT_CARRIED), "$") or "same")
