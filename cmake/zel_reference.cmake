# The reference of every exported function, from the doc comments of the public
# headers (scripts/hdr2man.py): section 3 manual pages made at build time and
# installed with the library, and the Markdown pages of docs/reference/, which
# are committed (target reference_docs rewrites them; the test
# reference_markdown_current fails while they differ from the headers).
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: no reference manual pages (scripts/hdr2man.py needs it)")
  return()
endif()

file(GLOB ZEL_REFERENCE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
list(SORT ZEL_REFERENCE_HEADERS)
set(ZEL_REFERENCE_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/hdr2man.py)
set(ZEL_REFERENCE_MAN3_DIR ${PROJECT_BINARY_DIR}/man/man3)
set(_zel_reference_stamp ${PROJECT_BINARY_DIR}/man/man3.stamp)
add_custom_command(OUTPUT ${_zel_reference_stamp}
  COMMAND ${Python3_EXECUTABLE} ${ZEL_REFERENCE_SCRIPT} man --version ${PROJECT_VERSION}
          --stamp ${_zel_reference_stamp} ${ZEL_REFERENCE_MAN3_DIR} ${ZEL_REFERENCE_HEADERS}
  DEPENDS ${ZEL_REFERENCE_SCRIPT} ${ZEL_REFERENCE_HEADERS}
  COMMENT "Reference manual pages (man3) from include/*.h"
  VERBATIM)
add_custom_target(reference_man ALL DEPENDS ${_zel_reference_stamp})
add_custom_target(reference_docs
  COMMAND ${Python3_EXECUTABLE} ${ZEL_REFERENCE_SCRIPT} markdown ${PROJECT_SOURCE_DIR}/docs/reference
          ${ZEL_REFERENCE_HEADERS}
  COMMENT "Rewriting docs/reference/ from include/*.h"
  VERBATIM)
install(DIRECTORY ${ZEL_REFERENCE_MAN3_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  FILES_MATCHING PATTERN "*.3")
