# What `cmake --install` puts in place and what the Debian package holds: the program, its
# manual page and, under share/doc/lorvane, the changelog and the licence in Debian's
# machine-readable copyright format. Manual page and changelog are installed compressed.
include(GNUInstallDirs)

set(LORVANE_MAINTAINER "lorvane developers <maintainers@lorvane.invalid>"
    CACHE STRING "The package's Maintainer: a team, not a person")

set(staged ${CMAKE_BINARY_DIR}/installed_documents)
add_custom_command(
  OUTPUT ${staged}/lorvane.1.gz ${staged}/changelog.gz ${staged}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${staged}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/lorvane.1
          ${PROJECT_SOURCE_DIR}/debian/changelog ${staged}
  COMMAND gzip -9nf ${staged}/lorvane.1 ${staged}/changelog
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -DOUTPUT=${staged}/copyright
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_copyright.cmake
  DEPENDS man/lorvane.1 debian/changelog LICENSE cmake/debian_copyright.cmake
  VERBATIM)
add_custom_target(installed_documents ALL
                  DEPENDS ${staged}/lorvane.1.gz ${staged}/changelog.gz ${staged}/copyright)

install(TARGETS lorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${staged}/lorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${staged}/changelog.gz ${staged}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorvane)
set(CPACK_PACKAGE_CONTACT "${LORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search the files named in a list for the last line of match.txt")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/debian/description.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

file(STRINGS debian/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^lorvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
