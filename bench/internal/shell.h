// For benchmarks: running the reference tools through the shell.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace bench {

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
