// Parses arbitrary text: the parse must end, an accepted text must print
// back byte for byte, and settled while parsing it must print as the whole
// tree sorted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/illustrator/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto ast = files::illustrator::NewParser(input)->Parse();
  if (ast) {
    if ((*ast)->MarshalString() != input) std::abort();
    (*ast)->Sort();
    const std::string sorted = (*ast)->MarshalString();
    // Settled while parsing, as the document reader parses: the same print.
    auto settling = files::illustrator::NewParser(input);
    settling->Settle = true;
    auto settled = settling->Parse();
    if (!settled) std::abort();
    (*settled)->Sort();
    if ((*settled)->MarshalString() != sorted) std::abort();
  }
  return 0;
}
