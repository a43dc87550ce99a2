// A changeset in its JSON form: one record per listed object with its
// status, metadata changes and ids, and the views of the objects named, each
// dated by the commit where it last changed. The service's three
// ...ChangesetResponse operations build it; this header holds what they share
// with callers and tests.
#pragma once

#include "base/json/value.h"
#include "zub/json/jsonv2/changeset.h"

namespace zubapi {

// The metadata changes between two maps: both flattened (nested maps opened,
// their keys joined with "."), then every key whose value differs or that
// one side lacks, as [old, new] with null for the missing side. Numbers
// compare by value whether held as integers or doubles; lists and maps
// compare deeply. Empty when either map is absent.
zub::json::jsonv2::MetaChanges CalculateMetaChanges(const base::json::Map* old_map, const base::json::Map* new_map);

}  // namespace zubapi
