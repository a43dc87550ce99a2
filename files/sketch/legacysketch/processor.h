// The reading hooks of stored Sketch documents in the older object model:
// pages, page items and shared items are kept as JSON, decoded when first
// used; the shared "colors" list as a JSON array, every other shared item as
// a JSON object.
#pragma once

#include "files/file/varnel/reader.h"

namespace files::sketch::legacysketch {

class Processor final : public files::file::varnel::Processor {
 public:
  // The page as a JSON page holding the items it was read with.
  [[nodiscard]] base::Error ProcessPage(files::file::varnel::PagePtr& page, files::file::varnel::Builder& builder,
                                        const store::storeapi::TreePtr& tree) override;
  [[nodiscard]] base::Error ProcessPageItem(files::file::varnel::ObjectPtr& object,
                                            files::file::varnel::Builder& builder,
                                            const store::storeapi::TreePtr& tree) override;
  [[nodiscard]] base::Error ProcessSharedItem(files::file::varnel::ObjectPtr& object,
                                              files::file::varnel::Builder& builder,
                                              const store::storeapi::TreePtr& tree) override;
};

}  // namespace files::sketch::legacysketch
