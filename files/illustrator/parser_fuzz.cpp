// Parses arbitrary text: the parse must end, and an accepted text must print
// back byte for byte.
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
    (void)(*ast)->MarshalString();
  }
  return 0;
}
