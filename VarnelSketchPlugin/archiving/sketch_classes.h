// The fixed list of the host's class names (1044, all "MS..." or "_MS...").
#pragma once

#include <string_view>
#include <vector>

namespace sketchplugin::archiving {

const std::vector<std::string_view>& AllSketchClasses();

}  // namespace sketchplugin::archiving
