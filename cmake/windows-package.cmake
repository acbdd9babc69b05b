# The Windows zip: `cpack -G ZIP` in the Windows build gives
# waffle-mail-tools-VERSION-win64.zip with the two programs, the README and
# the guides of docs/ it links to, the licence and the manual pages as HTML
# (made with mandoc, when it is installed), all in one top-level folder.
install(TARGETS gulpit seqfix RUNTIME DESTINATION .)
# The licence goes with every copy of the programs.
install(FILES README.md LICENSE DESTINATION .)
file(GLOB guides CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES ${guides} DESTINATION docs)

find_program(MANDOC mandoc)
if(MANDOC)
  foreach(page gulpit seqfix)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${page}.html
      COMMAND ${MANDOC} -T html ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1 > ${CMAKE_BINARY_DIR}/${page}.html
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1
      VERBATIM)
    list(APPEND manual_pages ${CMAKE_BINARY_DIR}/${page}.html)
  endforeach()
  add_custom_target(manual_html ALL DEPENDS ${manual_pages})
  install(FILES ${manual_pages} DESTINATION .)
else()
  message(WARNING "mandoc not found: the zip will hold the manual pages as mdoc source")
  install(FILES man/gulpit.1 man/seqfix.1 DESTINATION .)
endif()

set(CPACK_PACKAGE_NAME waffle-mail-tools)
set(CPACK_PACKAGE_VENDOR "Waffle mail tools project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail delivery and renumbering for Waffle BBS mail files")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64")
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
