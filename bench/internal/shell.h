// For benchmarks: running the reference tools through the shell.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace bench {

// Put before a command that allocates and frees many buffers in turn (git
// fast-import of inline data): glibc then keeps freed memory for reuse
// instead of handing it back at once, which costs more than the work itself
// on machines where growing the heap is slow.
inline constexpr const char* kKeepHeap =
    "GLIBC_TUNABLES=glibc.malloc.top_pad=67108864:glibc.malloc.trim_threshold=268435456 ";

// The standard output of a shell command; a failing command ends the program.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    fprintf(stderr, "failed: %s\n", command.c_str());
    exit(1);
  }
  return out;
}

}  // namespace bench
