# The layers and what each may include, enforced by the include path rather than by discipline.
#
# Every layer's headers are reached as "<folder>/<file>.h" from the project root. Exporting the
# root would let any layer include any other, so each layer gets a directory of its own in the
# build tree that holds a link to its folder and nothing else; a target sees exactly the layers it
# links. The platform interface (the operations core/ declares and session/ and gui/ define) is a
# handful of files in core/, staged one by one so that the layers below core see those and no more.
#
#   platform  core/session_interface.h, core/window.h and what they include   (interface only)
#   records   records/       the delivered-record layout; sees platform
#   core      core/          the chat core; sees platform, records
#   session   session/       the session service; sees platform, records   (never core, gui, Qt)
#                            each of its folders is a layer of its own (session/CMakeLists.txt)
#   gui       gui/           the window layer; sees platform and Qt     (never core, session)
#   host, client, tools, bench: their own folder and the layers they link
#
# Tests see the whole tree: they reach into every layer on purpose. Libraries installed in the
# system's own include directories (Asio, OpenSSL, ICU) cannot be hidden by an include path;
# cmake/check_system_includes.cmake keeps those out of the layers that must not use them.

set(PARLIX_LAYER_DIR ${PROJECT_BINARY_DIR}/layers)

# Gives `layer` a directory in which `folder` (relative to the project root) appears under its
# own name.
function(parlix_stage_folder layer folder)
  get_filename_component(parent ${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${PARLIX_LAYER_DIR}/${layer}/${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${PARLIX_LAYER_DIR}/${layer}/${folder}
       SYMBOLIC)
endfunction()

# Gives `layer` a directory in which each of the files (relative to the project root) appears at
# its own path.
function(parlix_stage_files layer)
  foreach(file IN LISTS ARGN)
    get_filename_component(dir ${file} DIRECTORY)
    file(MAKE_DIRECTORY ${PARLIX_LAYER_DIR}/${layer}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${file} ${PARLIX_LAYER_DIR}/${layer}/${file} SYMBOLIC)
  endforeach()
endfunction()

# The include directory of `layer` for `target`: PUBLIC for a library whose users include its
# headers, PRIVATE for a program.
function(parlix_layer_includes target scope layer)
  target_include_directories(${target} ${scope} ${PARLIX_LAYER_DIR}/${layer})
endfunction()

file(REMOVE_RECURSE ${PARLIX_LAYER_DIR})

parlix_stage_files(platform
  core/application_identity.h
  core/dialog_template.h
  core/session_interface.h
  core/platform_types.h
  core/window.h)
add_library(parlix_platform INTERFACE)
parlix_layer_includes(parlix_platform INTERFACE platform)

foreach(folder records core gui host client tools bench)
  parlix_stage_folder(${folder} ${folder})
endforeach()
