// Native YAML reader with the results of PyYAML's `yaml.safe_load`.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace spawnlet::yaml {

// Where a stream comes from. PyYAML quotes the source line under an error's
// marks for text it was handed, but not for a file it reads.
enum class Source { Text, File };

// Parses one YAML stream (UTF-8 with or without BOM) the way yaml.safe_load
// does. `name` is used in error marks: "<unicode string>" and the like for
// text, the path's bytes in the file-system encoding for a file (PyYAML uses
// the file's name).
nanobind::object safe_load(std::string_view data, std::string_view name, Source source);

// Adds YAMLError and the private test hook _yaml_safe_load(data: bytes | str)
// to the module.
void register_yaml(nanobind::module_& m);

}  // namespace spawnlet::yaml
