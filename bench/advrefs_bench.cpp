// Decoding a reference advertisement of 100,000 references against
// `git ls-remote` on the same repository: once from the captured bytes, once
// reading straight from a running `git upload-pack --advertise-refs`.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/io.h"
#include "bench/internal/git_fixture.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"

namespace {

namespace packp = gitengine::plumbing::protocol::packp;

constexpr int kRefs = 100000;

using bench::Run;

// Reads one whole advertisement from `r` and gives the number of references decoded. A decoding
// failure ends the process, so the timed lambdas need no error path of their own.
size_t Decode(base::Reader* r) {
  packp::AdvRefs ar;
  if (base::Error e = ar.Decode(r); e) {
    std::fprintf(stderr, "decode: %s\n", e.Message().c_str());
    std::exit(1);
  }
  return ar.References.size();
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/advrefs-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string repo = (dir / "repo").string();
  Run("git init -q -b main '" + repo + "' && cd '" + repo +
      "' && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m one && git pack-refs --all");
  std::string head = Run("cd '" + repo + "' && git rev-parse HEAD").substr(0, 40);
  {
    // The block closes the stream, so that the whole file is on disk before git reads it.
    std::ofstream packed(dir / "repo/.git/packed-refs");
    // The header promises sorted names, and the loop keeps to it: 100000 + i always has six
    // digits, so b100000 to b199999 sort as text just as they do as numbers, and main comes after
    // them.
    packed << "# pack-refs with: peeled fully-peeled sorted \n";
    for (int i = 0; i < kRefs; ++i) packed << head << " refs/heads/b" << 100000 + i << "\n";
    packed << head << " refs/heads/main\n";
  }
  std::string wire = Run("git upload-pack --advertise-refs '" + repo + "'");
  base::BytesReader check(wire);
  // kRefs generated branches and main make 100,001.
  if (Decode(&check) != kRefs + 1) {
    std::fprintf(stderr, "wrong number of references\n");
    return 1;
  }

  const int runs = 7;
  double ours_bytes = bench::BestSeconds(runs, [&] {
    // Decoding uses up the reader, so each run starts a new one over the same bytes.
    base::BytesReader r(wire);
    Decode(&r);
  });
  double ours_live = bench::BestSeconds(runs, [&] {
    FILE* p = popen(("git upload-pack --advertise-refs '" + repo + "'").c_str(), "r");
    // The File gets a duplicate of the descriptor, since pclose still has to close the pipe's own
    // one and wait for the child.
    base::File f(dup(fileno(p)));
    base::BufferedReader buffered(&f);
    Decode(&buffered);
    (void)f.Close();
    pclose(p);
  });
  double git = bench::BestSeconds(runs, [&] { Run("git ls-remote '" + repo + "' > /dev/null"); });

  std::printf("advertisement of %d references (%zu bytes)\n", kRefs + 1, wire.size());
  std::printf("decode from bytes: %.1f ms, git ls-remote: %.1f ms: %.2fx git's time\n", ours_bytes * 1e3, git * 1e3,
              ours_bytes / git);
  std::printf("decode from a running upload-pack: %.1f ms: %.2fx git's time\n", ours_live * 1e3, ours_live / git);
  std::filesystem::remove_all(dir);
  return 0;
}
