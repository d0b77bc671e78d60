# What a module developer uses besides the libraries: the tools, their manual
# pages, the configuration's manual page, a sample configuration and an
# example service unit. Included by the top-level CMakeLists.txt after the
# tools' targets exist.
#
# Every manual page is generated at build time from its Markdown source by
# scripts/md2man.py (docs/tools.md for the tools, docs/configuration.md for
# zel.cfg(5)), so the pages and docs/ cannot drift apart.

find_package(Python3 3.5 REQUIRED COMPONENTS Interpreter)

set(ZEL_MAN_PAGES)
# zel_man_page(<page> <section> <source.md> [SEE_ALSO <ref>...]): <page>.<section>
# from the "## <page>" chapter of <source.md>, installed under man<section>.
function(zel_man_page page section source)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "SEE_ALSO")
  set(output ${PROJECT_BINARY_DIR}/man/man${section}/${page}.${section})
  list(JOIN arg_SEE_ALSO "," see_also)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${section}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
            --page ${page} --section ${section} --version ${PROJECT_VERSION}
            --see-also "${see_also}" ${source} ${output}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
    COMMENT "Manual page ${page}(${section})"
    VERBATIM)
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(ZEL_MAN_PAGES ${ZEL_MAN_PAGES} ${output} PARENT_SCOPE)
endfunction()

if(ZEL_BUILD_EXAMPLES)
  # The tools print the version that zel.pc and the CMake package carry.
  foreach(tool zelctl zel-logview)
    target_compile_definitions(${tool} PRIVATE ZEL_VERSION_STRING="${PROJECT_VERSION}")
  endforeach()
  # Installed in bin/, they find libzel.so in the library folder beside it.
  file(RELATIVE_PATH _zel_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(zelctl zel-logview PROPERTIES INSTALL_RPATH "$ORIGIN/${_zel_bin_to_lib}")
  install(TARGETS zelctl zel-logview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  zel_man_page(zelctl 1 ${PROJECT_SOURCE_DIR}/docs/tools.md SEE_ALSO "zel-logview(1)" "zel.cfg(5)")
  zel_man_page(zel-logview 1 ${PROJECT_SOURCE_DIR}/docs/tools.md SEE_ALSO "zelctl(1)" "zel.cfg(5)")

  foreach(tool zelctl zel-logview)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tools/completion/${tool})
      install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/${tool}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endforeach()
endif()

if(ZEL_BUILD_EXAMPLES)
  zel_man_page(zel.cfg 5 ${PROJECT_SOURCE_DIR}/docs/configuration.md SEE_ALSO "zelctl(1)" "zel-logview(1)")
else()
  zel_man_page(zel.cfg 5 ${PROJECT_SOURCE_DIR}/docs/configuration.md)
endif()
add_custom_target(zel_man_pages ALL DEPENDS ${ZEL_MAN_PAGES})

# The examples: a configuration with every setting, and a unit that starts a
# module program of bin/ once the session bus is there.
configure_file(${PROJECT_SOURCE_DIR}/share/zel-module@.service.in
  ${PROJECT_BINARY_DIR}/share/zel-module@.service @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/share/zel.cfg ${PROJECT_BINARY_DIR}/share/zel-module@.service
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
