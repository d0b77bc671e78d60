# zel_target_exports(<target> <list-file>)
#
# Exports from the shared library <target> exactly the names of <list-file> and
# keeps every other symbol local. The list holds one C name per line; lines
# starting with '#' head a family of names (the export test checks that a
# family is exported whole once any of its names is). The GNU ld version script
# is generated from the list at configure time, so that the list is the one
# place that names the exports: the link and the export test both read it.
#
# Names of a family that is not built yet are fine: GNU ld (of the host and of
# the cross toolchain) ignores version-script names that nothing defines.
# Every entry is a plain name, never a pattern, so nothing outside the list can
# slip out.
function(zel_target_exports target list_file)
  get_filename_component(list_file "${list_file}" ABSOLUTE)
  file(STRINGS "${list_file}" lines)
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list_file}: '${line}' is not a C name")
    endif()
    if(line IN_LIST names)
      message(FATAL_ERROR "${list_file}: ${line} is listed twice")
    endif()
    list(APPEND names "${line}")
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${list_file}: no names")
  endif()

  list(JOIN names ";\n    " ZEL_EXPORTED_NAMES)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(script "${PROJECT_BINARY_DIR}/exports/lib${output_name}.map")
  file(RELATIVE_PATH ZEL_EXPORT_LIST "${PROJECT_SOURCE_DIR}" "${list_file}")
  # file(CONFIGURE) rewrites the script only when it changes: an unchanged list
  # relinks nothing.
  file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT [[
/* Generated at configure time from @ZEL_EXPORT_LIST@; edit the list, not this file. */
{
  global:
    @ZEL_EXPORTED_NAMES@;
  local: *;
};
]])
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  # The export test reads the same list.
  set_property(TARGET ${target} PROPERTY ZEL_EXPORT_LIST "${list_file}")
endfunction()
