// Where the running program lies, for finding the programs shipped beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation::exe {

// The running program's executable as the system reports it; empty when it
// cannot be read.
std::string Executable();

// The working folder when the program started (taken before main, so that a
// later change of folder does not move paths made from it); none when unknown.
const std::optional<std::string>& StartDir();

// `name` in the folder of `executable`, joined and cleaned; a relative
// executable is taken from `start_dir` after dropping a leading "./".
// Symbolic links are kept. None for an empty executable, or a relative one
// when the start folder is unknown.
std::optional<std::string> PathBeside(std::string_view executable, const std::optional<std::string>& start_dir,
                                      std::string_view name);

}  // namespace foundation::exe
