// Whether qpdf had to repair a document to read it. qpdf reads on past a
// cut file or a stream whose data does not match its declared length, and
// what it then gives is not the document that was saved.
#pragma once

#include "base/error.h"

class QPDF;

namespace files::illustrator {

// The first repair qpdf made while reading `pdf` (named by package::AtEntry
// with the object or offset that qpdf names), or nothing when it made none.
[[nodiscard]] base::Error CheckRepairs(QPDF& pdf);

}  // namespace files::illustrator
