// For benchmarks: Illustrator private texts of the corpus, taken out of the
// PDF by qpdf and inflated by python3's zlib (tools nobody here wrote).
#pragma once

#include <filesystem>
#include <string>

#include "bench/internal/shell.h"

namespace bench {

inline std::filesystem::path AiCorpus(const std::string& name) {
  return std::filesystem::path(VARNEL_SHARED_DIR) / "corpus" / "ai" / name;
}

// The inflated private text of a zlib-compressed .ai file.
inline std::string AiPrivateText(const std::filesystem::path& ai) {
  // In double quotes only: the shell passes it in single quotes.
  static const char* kScript =
      "import json,base64,zlib,sys\n"
      "objs=json.load(sys.stdin)[\"qpdf\"][1]\n"
      "def stream(ref): return base64.b64decode(objs[\"obj:\"+ref][\"stream\"][\"data\"])\n"
      "pi=next(v[\"value\"] for v in objs.values() if isinstance(v.get(\"value\"),dict) and "
      "\"/AIPrivateData1\" in v[\"value\"])\n"
      "blob=b\"\".join(stream(pi[\"/AIPrivateData%d\"%i]) for i in range(1,pi[\"/NumBlock\"]+1))\n"
      "hdr=b\"%AI12_CompressedData\"\n"
      "sys.stdout.buffer.write(zlib.decompressobj().decompress(blob[blob.index(hdr)+len(hdr):]))\n";
  return Run("qpdf --json --json-stream-data=inline '" + ai.string() + "' - | python3 -c '" + kScript + "'");
}

}  // namespace bench
