// Whether new failures capture the stack where they are made (on until
// turned off). A program turns it off in a constructor that runs before the
// static initialisers and on again at the top of main: the sentinels those
// initialisers make would each walk a stack that names only the initialiser,
// and their walks were a fifth of every command's start-up.
#pragma once

namespace base {

void CaptureStacks(bool on);

}  // namespace base
