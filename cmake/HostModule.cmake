# add_host_module(<target> DEST <dir in host tree> STUB <stub file> SOURCES ...)
#
# Builds one native module with nanobind, links the shared interop helpers, puts
# the module file where the host imports it from, and installs it with its stub
# and the marker that tells type checkers to read the stubs.

# The one nanobind library every module links (through pyglue): static, with
# the stack protector kept (PROTECT_STACK below selects this variant).
set(HOST_NANOBIND_LIBRARY nanobind-static-ps)
nanobind_build_library(${HOST_NANOBIND_LIBRARY})

set(HOST_TYPED_MARKER "${PROJECT_BINARY_DIR}/py.typed")
file(WRITE "${HOST_TYPED_MARKER}" "")

function(add_host_module target)
  cmake_parse_arguments(ARG "" "DEST;STUB" "SOURCES;LIBRARIES" ${ARGN})
  # NOMINSIZE: optimise for speed (nanobind would build with -Os).
  # NB_DOMAIN: the modules share nanobind state only with one another, never
  # with another nanobind extension the host happens to load.
  nanobind_add_module(${target} NB_STATIC PROTECT_STACK NOMINSIZE NB_DOMAIN talven ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE pyglue ${ARG_LIBRARIES})
  # Every module carries its own copies of the static libraries it links
  # (pyglue, its own parts). Keep all of them out of the dynamic symbol table,
  # so that under a host loading extensions with RTLD_GLOBAL one module's calls
  # never bind to another module's copy.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)

  if(ARG_DEST STREQUAL ".")
    set(dest "")
  else()
    set(dest "${ARG_DEST}")
  endif()
  if(HOST_TREE_DIR)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${HOST_TREE_DIR}/${dest}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${ARG_DEST}")
  if(ARG_STUB)
    install(FILES "${PROJECT_SOURCE_DIR}/${ARG_STUB}" DESTINATION "${ARG_DEST}")
  endif()
  # A type checker reads the stubs of an installed package only when its
  # directory carries py.typed. A top-level module can carry no marker, so its
  # stub also goes into a stub-only package, <module>-stubs, which checkers
  # look for first.
  if(dest)
    install(FILES "${HOST_TYPED_MARKER}" DESTINATION "${ARG_DEST}")
  elseif(ARG_STUB)
    install(FILES "${PROJECT_SOURCE_DIR}/${ARG_STUB}" DESTINATION "${target}-stubs" RENAME __init__.pyi)
  endif()
endfunction()
