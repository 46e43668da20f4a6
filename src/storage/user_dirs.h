#pragma once

#include <filesystem>

namespace quilvorn::storage {

// The user's base directory for one kind of file, after the XDG base directory rules:
// $<xdgVariable> when it is absolute, else <home>/<underHome>, with the home folder from $HOME
// or, when that is unset or relative, from the password database. Empty when neither gives an
// absolute path.
std::filesystem::path UserBaseDirectory(const char* xdgVariable,
                                        const std::filesystem::path& underHome);

} // namespace quilvorn::storage
