# Internal headers, one layer at a time.
#
# Internal headers are included by their path below src/ ("host/paths.h",
# "ksnup/entry/keys.h"), but src/ itself is never an include folder of a
# library: a target that did have it could include every layer, above its own
# as well. Instead each target gets a folder in the build tree that holds
# links to just the folders of src/ it may use, so a layer that reaches past
# its neighbour does not compile. The unit tests, which look inside on
# purpose, get the whole of src/ from their support library.

# The folder of links for `name` that shows the given folders of src/.
function(ksnup_layer_folder out name)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# ksnup_internal_headers(TARGET SCOPE FOLDER...): lets TARGET include the
# headers of the given folders of src/ (SCOPE as for
# target_include_directories: PUBLIC passes them on to whoever links it).
function(ksnup_internal_headers target scope)
  ksnup_layer_folder(root ${target} ${ARGN})
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ksnup_tool_headers(TARGET SCOPE FOLDER...): the same for the folders of
# the tool (tools/ksnup/update, tools/ksnup/manifest), included as
# "update/journal.h": a part of the tool sees the folders below it and never
# src/, so the tool stays a guest of the library's public headers.
function(ksnup_tool_headers target scope)
  set(root ${PROJECT_BINARY_DIR}/layers/tool-${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tools/ksnup/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ksnup_layer_sources(TARGET NAME SOURCES FOLDERS...): as above for some
# sources of a target only, so that the layers inside one library keep apart.
function(ksnup_layer_sources target name sources)
  ksnup_layer_folder(root ${target}-${name} ${ARGN})
  set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${root})
endfunction()
