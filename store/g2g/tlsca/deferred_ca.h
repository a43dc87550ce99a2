// The certificate authorities that libgit2 reads when it starts, in the
// programs (which link libgit2 from its static archive): libgit2 parses the
// system's whole bundle in its global set-up, a sixth of the start-up of every
// command that opens a repository, though few commands ever connect. The
// programs are linked so that libgit2's calls to parse a bundle or a folder of
// certificates only note them here, and its set-up of a TLS connection first
// parses every noted one into the chain it was meant for. What a connection
// verifies against is what it would have been without the delay. A path that
// does not exist fails at once, as before; a bundle that exists but fails to
// parse leaves its chain empty, so connections are refused (where libgit2
// would have kept the chain it had).
#pragma once

#include <cstddef>

namespace store::g2g::tlsca {

// How many noted bundles or folders wait to be parsed, and how many were
// parsed so far, for the process.
size_t Waiting();
size_t Parsed();

// Whether no seeding of a random generator that libgit2's set-up asked for
// still waits for a connection. The set-up's entropy pool and generator, and
// libssh2's set-up under it, are left to the first TLS connection and the
// first SSH session, as that of the bundles; a generator that cannot be
// seeded then fails the connection's set-up.
bool RandomSeeded();

}  // namespace store::g2g::tlsca
