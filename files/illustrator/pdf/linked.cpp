// The reading of a document's PDF where the module's code is linked in.
#include "files/illustrator/pdf/read.h"

extern "C" const files::illustrator::pdf::Module* varnel_illustrator_pdf_module();

namespace files::illustrator::pdf {

base::Error Read(const std::filesystem::path& path, Document& out) {
  varnel_illustrator_pdf_module()->read(path.c_str(), &out);
  return {};
}

}  // namespace files::illustrator::pdf
