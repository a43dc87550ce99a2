// Iterator conventions: Next() returns the next value or ErrEOF at the end;
// ForEach calls a function per value, where returning ErrStopIter ends the
// walk with success; both close the iterator on every way out of ForEach.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace base {

inline const Error ErrStopIter = Error::New("stop iter");

// Walks any iterator with Next() -> Result<T> and Close().
template <class Iter, class Fn>
Error ForEachOf(Iter& it, Fn&& fn) {
  for (;;) {
    auto v = it.Next();
    if (!v) {
      it.Close();
      if (Is(v.error(), ErrEOF)) return {};
      return v.error();
    }
    if (Error e = fn(std::move(*v)); e) {
      it.Close();
      if (Is(e, ErrStopIter)) return {};
      return e;
    }
  }
}

}  // namespace base
