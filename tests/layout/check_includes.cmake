# SPDX-License-Identifier: MIT
# The include graph of the libraries and the tool points down: a file includes only files of its
# own room or of a lower floor, never one above it, nor a neighbour's on its own floor. Prints the
# graph (room -> room: how many includes) and fails on any include that runs otherwise, or that
# cannot be told apart from another file of the same name.
#   cmake -DSOURCE_DIR=TREE -P check_includes.cmake
#
# The rooms, each with its floor, from the ground up: what depends on nothing of the project and
# the public header; the platform libraries (each with the helpers over its header); what the
# library shares with the tool; the library; the command line.
set(rooms
  common/ 1
  include/ 1
  platform/vorncore/ 2
  platform/vornsystemd/ 2
  src/shared/ 3
  src/ 4
  tools/vornsshctl/ 5)
# Where a quoted include is found when it is not beside the file that includes it: the include
# folders the build gives.
set(include_folders common/include platform/vorncore/include platform/vorncore/helpers
  platform/vornsystemd/include platform/vornsystemd/helpers include src/shared src tools/vornsshctl)

# The room of path (relative to SOURCE_DIR) and its floor: the longest room that begins it.
function(room_of path room_var floor_var)
  set(best "")
  set(best_floor "")
  list(LENGTH rooms count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR floor_at "${at} + 1")
    list(GET rooms ${at} room)
    list(GET rooms ${floor_at} floor)
    string(LENGTH "${room}" length)
    string(LENGTH "${best}" best_length)
    string(FIND "${path}" "${room}" found)
    if(found EQUAL 0 AND length GREATER best_length)
      set(best "${room}")
      set(best_floor ${floor})
    endif()
  endforeach()
  set(${room_var} "${best}" PARENT_SCOPE)
  set(${floor_var} "${best_floor}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(room IN LISTS rooms)
  if(room MATCHES "/$")
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${room}*.h" "${SOURCE_DIR}/${room}*.c"
      "${SOURCE_DIR}/${room}*.cpp")
    list(APPEND files ${found})
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
if(files STREQUAL "")
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()

set(problems "")
set(arrows "")
set(count 0)
foreach(file IN LISTS files)
  room_of("${file}" from from_floor)
  get_filename_component(folder "${file}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quoted "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    # A quoted name is looked for beside the file first, as the compiler does; then, as for a
    # name in angle brackets, in the include folders.
    set(candidates "")
    if(quoted STREQUAL "\"" AND EXISTS "${SOURCE_DIR}/${folder}/${name}")
      set(candidates "${folder}/${name}")
    else()
      foreach(include_folder IN LISTS include_folders)
        if(EXISTS "${SOURCE_DIR}/${include_folder}/${name}")
          list(APPEND candidates "${include_folder}/${name}")
        endif()
      endforeach()
    endif()
    list(LENGTH candidates found)
    if(found EQUAL 0)
      if(quoted STREQUAL "\"")
        string(APPEND problems "  ${file}: \"${name}\" is no file of the tree\n")
      endif()
      continue()  # a system header
    elseif(found GREATER 1)
      string(REPLACE ";" ", " candidates "${candidates}")
      string(APPEND problems "  ${file}: \"${name}\" may be any of ${candidates}\n")
      continue()
    endif()
    room_of("${candidates}" to to_floor)
    math(EXPR count "${count} + 1")
    if(NOT to STREQUAL from)
      list(APPEND arrows "${from} -> ${to}")
      if(NOT to_floor LESS from_floor)
        string(APPEND problems
          "  ${file} (${from}, floor ${from_floor}) includes ${candidates} (${to}, floor ${to_floor})\n")
      endif()
    endif()
  endforeach()
endforeach()

# The graph between rooms: each arrow with the number of includes it stands for.
set(graph "")
set(distinct ${arrows})
list(REMOVE_DUPLICATES distinct)
list(SORT distinct)
foreach(arrow IN LISTS distinct)
  set(times ${arrows})
  list(FILTER times INCLUDE REGEX "^${arrow}$")
  list(LENGTH times times)
  string(APPEND graph "  ${arrow}: ${times}\n")
endforeach()
list(LENGTH files file_count)
message("${count} includes of the tree's own files among ${file_count} files; between rooms:\n${graph}")
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "includes that do not point down:\n${problems}")
endif()
