# The pkg-config modules the two libraries need, named once.
#
# One row per library and module: the library (zel or zelcompanion), PUBLIC or
# PRIVATE, the name of the imported target (PkgConfig::<NAME>) and the module.
# PUBLIC modules are part of the library's interface (its public headers
# include theirs): they go to its link interface, to the Requires of its .pc
# file and to the lookups of the installed zelConfig.cmake. PRIVATE modules link
# the library only: their libraries go to Libs.private, never a Requires line,
# so that `pkg-config --cflags zel` carries none of their include folders and
# a module builds without their development files.
set(ZEL_PKG_DEPENDENCIES
  # library      scope    target     module
  zel            PUBLIC   UV         libuv
  zel            PUBLIC   DBUS       dbus-1
  zel            PUBLIC   SQLITE     sqlite3
  zel            PRIVATE  CURL       libcurl
  zel            PRIVATE  UUID       uuid
  zelcompanion   PUBLIC   UV         libuv
  zelcompanion   PRIVATE  LIBCONFIG  libconfig
)

# From the table, for <lib> in zel, zelcompanion and <scope> in PUBLIC, PRIVATE:
#   ZEL_PKG_TARGETS_<lib>_<scope>   imported targets, for target_link_libraries
#   ZEL_PKG_MODULES_<lib>_<scope>   module names, blank-separated, for the .pc files
#   ZEL_PKG_LDFLAGS_<lib>_PRIVATE   the private modules' libraries as -l flags, for Libs.private
#   ZEL_PKG_LOOKUPS                 the lookups of zelConfig.cmake: the body of a
#                                   function that appends a missing module to `missing`
# and one pkg_check_modules(<NAME> REQUIRED IMPORTED_TARGET <module>) per module.
function(zel_resolve_pkg_dependencies)
  list(LENGTH ZEL_PKG_DEPENDENCIES count)
  math(EXPR rem "${count} % 4")
  if(NOT rem EQUAL 0)
    message(FATAL_ERROR "ZEL_PKG_DEPENDENCIES: rows of library, scope, target and module")
  endif()
  foreach(lib zel zelcompanion)
    foreach(scope PUBLIC PRIVATE)
      set(targets_${lib}_${scope})
      set(modules_${lib}_${scope})
    endforeach()
    set(ldflags_${lib})
  endforeach()
  set(checked)
  set(looked_up)
  set(lookups)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 4)
    math(EXPR i1 "${i} + 1")
    math(EXPR i2 "${i} + 2")
    math(EXPR i3 "${i} + 3")
    list(GET ZEL_PKG_DEPENDENCIES ${i} lib)
    list(GET ZEL_PKG_DEPENDENCIES ${i1} scope)
    list(GET ZEL_PKG_DEPENDENCIES ${i2} name)
    list(GET ZEL_PKG_DEPENDENCIES ${i3} module)
    if(NOT lib MATCHES "^(zel|zelcompanion)$" OR NOT scope MATCHES "^(PUBLIC|PRIVATE)$")
      message(FATAL_ERROR "ZEL_PKG_DEPENDENCIES: bad row '${lib} ${scope} ${name} ${module}'")
    endif()
    if(NOT name IN_LIST checked)
      pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
      list(APPEND checked ${name})
      set(module_of_${name} ${module})
    elseif(NOT module_of_${name} STREQUAL module)
      message(FATAL_ERROR "ZEL_PKG_DEPENDENCIES: PkgConfig::${name} names both ${module_of_${name}} and ${module}")
    endif()
    list(APPEND targets_${lib}_${scope} PkgConfig::${name})
    list(APPEND modules_${lib}_${scope} ${module})
    # Libs.private names the libraries only: a folder of this machine's
    # would mean nothing in a staging tree for the board.
    if(scope STREQUAL "PRIVATE")
      foreach(library IN LISTS ${name}_LIBRARIES)
        list(APPEND ldflags_${lib} -l${library})
      endforeach()
    endif()
    # Consumers of the installed package see the public modules only: the
    # private ones are linked into the shared libraries already.
    # A target of that name in the project already (its own lookup) serves.
    if(scope STREQUAL "PUBLIC" AND NOT name IN_LIST looked_up)
      list(APPEND looked_up ${name})
      string(APPEND lookups
        "  if(NOT TARGET PkgConfig::${name})\n"
        "    pkg_check_modules(${name} QUIET IMPORTED_TARGET ${module})\n"
        "    if(NOT ${name}_FOUND)\n"
        "      list(APPEND missing \"the pkg-config module ${module}\")\n"
        "    endif()\n"
        "  endif()\n")
    endif()
  endforeach()
  foreach(lib zel zelcompanion)
    foreach(scope PUBLIC PRIVATE)
      set(ZEL_PKG_TARGETS_${lib}_${scope} "${targets_${lib}_${scope}}" PARENT_SCOPE)
      list(JOIN modules_${lib}_${scope} " " joined)
      set(ZEL_PKG_MODULES_${lib}_${scope} "${joined}" PARENT_SCOPE)
    endforeach()
    list(REMOVE_DUPLICATES ldflags_${lib})
    list(JOIN ldflags_${lib} " " joined)
    set(ZEL_PKG_LDFLAGS_${lib}_PRIVATE "${joined}" PARENT_SCOPE)
  endforeach()
  set(ZEL_PKG_LOOKUPS "${lookups}" PARENT_SCOPE)
endfunction()

# Links <target> with the modules of <library> (zel or zelcompanion), each at
# its scope.
function(zel_link_pkg_dependencies target library)
  target_link_libraries(${target}
    PUBLIC ${ZEL_PKG_TARGETS_${library}_PUBLIC}
    PRIVATE ${ZEL_PKG_TARGETS_${library}_PRIVATE})
endfunction()

find_package(PkgConfig REQUIRED)
zel_resolve_pkg_dependencies()
