// The plug-in's identifiers: random UUIDs in upper-case hexadecimal.
#pragma once

#include <string>

namespace sketchplugin::sdk {

std::string NewUpperCaseUUID();

}  // namespace sketchplugin::sdk
