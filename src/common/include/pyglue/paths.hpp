// File-system paths between C++ and pathlib.
//
// Paths cross the boundary as bytes in the file-system encoding (with
// surrogateescape), so names that are not valid UTF-8 survive the round trip.
#pragma once

#include <filesystem>
#include <optional>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// pathlib.Path for a native path.
nb::object to_pathlib(const std::filesystem::path& path);

// Native path for any path-like object (str, bytes, os.PathLike), as os.fspath
// and os.fsencode see it. Raises TypeError for anything else.
std::filesystem::path to_native_path(nb::handle pathlike);

// A path argument as pathlib.Path accepts it (str, or os.PathLike whose
// __fspath__ gives str): a pathlib.Path is returned as it is, anything else
// accepted is converted with pathlib.Path(value). Other values raise TypeError
// naming the argument: "agents_root must be str or os.PathLike, not int".
nb::object require_path(nb::handle value, const char* arg);

// pathlib.Path(pathlike).resolve(): absolute, symbolic links followed, the path
// need not exist. Done by pathlib itself so the result is exactly the host's.
nb::object resolved_pathlib(nb::handle pathlike);

// The shared-library file this code was linked into (each module links its own
// copy of these helpers, so it is that module's file), as the dynamic loader
// knows it; empty when the loader cannot tell.
std::optional<std::filesystem::path> own_library_file();

// own_library_file() as a pathlib.Path, absolute with symbolic links resolved,
// or None when the location is not known.
nb::object own_library_file_resolved();

}  // namespace pyglue
