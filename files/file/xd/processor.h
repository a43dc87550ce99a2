// The reading hooks of stored XD documents in the older object model: every
// page item and shared item is kept as a JSON object, decoded when first used.
#pragma once

#include "files/file/varnel/reader.h"

namespace files::file::xd {

class Processor final : public files::file::varnel::Processor {
 public:
  [[nodiscard]] base::Error ProcessPageItem(files::file::varnel::ObjectPtr& object,
                                            files::file::varnel::Builder& builder,
                                            const store::storeapi::TreePtr& tree) override;
  [[nodiscard]] base::Error ProcessSharedItem(files::file::varnel::ObjectPtr& object,
                                              files::file::varnel::Builder& builder,
                                              const store::storeapi::TreePtr& tree) override;
};

}  // namespace files::file::xd
