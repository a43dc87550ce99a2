// The difference of two merkle tries: walks both in name order, skips every
// pair of same-named nodes that the caller's Equal accepts, and enters only
// directories that differ.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "gitengine/utils/merkletrie/change.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie {

inline const base::Error ErrCanceled = base::Error::New("operation canceled");

// Either root may be null (an empty trie). A failure of a noder of the first
// trie reads "from: <text>", of the second "to: <text>"; no changes then.
// The context is looked at before every step: ErrCanceled once it ended.
base::Result<Changes> DiffTreeContext(const base::Context& ctx, const noder::NoderPtr& from,
                                      const noder::NoderPtr& to, const noder::Equal& hash_equal);
base::Result<Changes> DiffTree(const noder::NoderPtr& from, const noder::NoderPtr& to,
                               const noder::Equal& hash_equal);

}  // namespace gitengine::utils::merkletrie
