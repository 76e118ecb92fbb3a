# What `cmake --install` puts in place: the program, its manual page and, under
# share/doc/lorvane, the changelog and the machine-readable copyright. Manual page and changelog
# are installed compressed. The Debian package is built by debhelper from debian/, which
# installs those documents itself: LORVANE_DEBIAN_BUILD leaves them to it.
include(GNUInstallDirs)

option(LORVANE_DEBIAN_BUILD "debhelper's build: it installs the documents, and the package tests do not run inside it" OFF)

install(TARGETS lorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lorvane-parallel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT LORVANE_DEBIAN_BUILD)
  set(staged ${CMAKE_BINARY_DIR}/installed_documents)
  add_custom_command(
    OUTPUT ${staged}/lorvane.1.gz ${staged}/lorvane-parallel.1.gz ${staged}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/lorvane.1
            ${PROJECT_SOURCE_DIR}/man/lorvane-parallel.1 ${PROJECT_SOURCE_DIR}/debian/changelog
            ${staged}
    COMMAND gzip -9nf ${staged}/lorvane.1 ${staged}/lorvane-parallel.1 ${staged}/changelog
    DEPENDS man/lorvane.1 man/lorvane-parallel.1 debian/changelog
    VERBATIM)
  add_custom_target(installed_documents ALL
    DEPENDS ${staged}/lorvane.1.gz ${staged}/lorvane-parallel.1.gz ${staged}/changelog.gz)
  install(FILES ${staged}/lorvane.1.gz ${staged}/lorvane-parallel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${staged}/changelog.gz ${PROJECT_SOURCE_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

file(STRINGS debian/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^lorvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
