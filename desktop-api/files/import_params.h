// One file to import into a project.
#pragma once

#include <string>

namespace desktopapi::files {

struct ImportFileParams {
  std::string Path;
  std::string FileID;  // a new id when empty
  std::string Name;    // the path's file name without extension when empty
  bool IsLibrary = false;
};

}  // namespace desktopapi::files
