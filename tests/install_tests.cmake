# Tests of what is installed: the install rules (into a temporary DESTDIR,
# then the installed programs measure) and the manual pages.
if(TARGET pathecho-server AND TARGET pathecho-client)
  pathecho_test(install_tests
    SOURCES install/installed_pair_test.cpp
    DEFINITIONS
      CMAKE_COMMAND="${CMAKE_COMMAND}"
      BUILD_DIR="${PROJECT_BINARY_DIR}"
      PROJECT_VERSION_TEXT="${PROJECT_VERSION}"
      INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}"
      INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
      INSTALL_SBINDIR="${CMAKE_INSTALL_SBINDIR}"
      INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}"
      INSTALL_DOCDIR="${CMAKE_INSTALL_DOCDIR}"
      FULL_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}"
      FULL_SBINDIR="${CMAKE_INSTALL_FULL_SBINDIR}"
      FULL_SYSCONFDIR="${CMAKE_INSTALL_FULL_SYSCONFDIR}"
      UNIT_DIR="${PATHECHO_SYSTEMD_UNIT_DIR}"
      $<$<TARGET_EXISTS:pathecho-prober>:PROBER_INSTALLED=1>
  )
  add_dependencies(install_tests pathecho-server pathecho-client)

  set(man_dir ${PROJECT_SOURCE_DIR}/man)
  pathecho_test(man_page_tests
    SOURCES install/man_page_test.cpp
    DEFINITIONS
      CLIENT_BINARY="$<TARGET_FILE:pathecho-client>" CLIENT_PAGE="${man_dir}/pathecho-client.1"
      SERVER_BINARY="$<TARGET_FILE:pathecho-server>" SERVER_PAGE="${man_dir}/pathecho-server.8"
  )
  add_dependencies(man_page_tests pathecho-server pathecho-client)

  # Debian's mandoc: no message of level warning or above on either page.
  find_program(MANDOC mandoc)
  foreach(page pathecho-client.1 pathecho-server.8)
    if(MANDOC)
      add_test(NAME man.lint.${page} COMMAND ${MANDOC} -Tlint -W warning ${man_dir}/${page})
    else()
      add_test(NAME man.lint.${page} COMMAND sh -c "echo 'mandoc is missing (tools/install-deps installs it)'; exit 1")
    endif()
  endforeach()
endif()
