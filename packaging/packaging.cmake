# Install rules and CPack settings of dgrelay. Included once, at the end of
# the top-level CMakeLists.txt, after the dgrelay target is defined.
#
#   cmake --install BUILD [--prefix DIR]   program, manual page, documents
#   cd BUILD && cpack                      a .deb on Linux, a .zip for Windows
#
# Linux (GNU layout under the prefix):
#   bin/dgrelay
#   share/man/man1/dgrelay.1.gz            (dgrelay.1 where gzip is missing)
#   share/doc/dgrelay/README.md
#   share/doc/dgrelay/Varnok.txt           annotated example settings file
#   share/doc/dgrelay/examples/dgrelay.service
# Windows (flat, so that the example settings file sits beside the program
# and is read when it runs in its own folder):
#   dgrelay.exe  Varnok.txt  README-windows.txt  README.md

include(GNUInstallDirs)

set(DGRELAY_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(DGRELAY_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

set(DGRELAY_PACKAGE_MAINTAINER "dgrelay maintainers <dgrelay@example.org>"
  CACHE STRING "Maintainer field of the Debian package (Name <address>)")

if(WIN32)
  install(TARGETS dgrelay RUNTIME DESTINATION .)
  # The two text files get Windows line ends, for editors that want them;
  # the program reads either kind.
  foreach(text ${DGRELAY_SOURCE_ROOT}/docs/Varnok.txt
               ${DGRELAY_PACKAGING_DIR}/README-windows.txt)
    get_filename_component(name ${text} NAME)
    file(READ ${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows/${name} "${content}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/windows/${name} DESTINATION .)
  endforeach()
  install(FILES ${DGRELAY_SOURCE_ROOT}/README.md DESTINATION .)
else()
  install(TARGETS dgrelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian wants manual pages compressed; gzip -n keeps the result the same
  # from one build to the next (no name or time stamp inside).
  find_program(DGRELAY_GZIP gzip)
  set(DGRELAY_MANPAGE ${DGRELAY_SOURCE_ROOT}/docs/dgrelay.1)
  if(DGRELAY_GZIP)
    set(DGRELAY_MANPAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/dgrelay.1.gz)
    add_custom_command(OUTPUT ${DGRELAY_MANPAGE_GZ}
      COMMAND ${CMAKE_COMMAND} -DGZIP=${DGRELAY_GZIP} -DINPUT=${DGRELAY_MANPAGE}
              -DOUTPUT=${DGRELAY_MANPAGE_GZ}
              -P ${DGRELAY_PACKAGING_DIR}/gzip-manpage.cmake
      DEPENDS ${DGRELAY_MANPAGE} ${DGRELAY_PACKAGING_DIR}/gzip-manpage.cmake
      COMMENT "Compressing the manual page dgrelay.1"
      VERBATIM)
    add_custom_target(dgrelay-manpage ALL DEPENDS ${DGRELAY_MANPAGE_GZ})
    install(FILES ${DGRELAY_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${DGRELAY_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  install(FILES
      ${DGRELAY_SOURCE_ROOT}/README.md
      ${DGRELAY_SOURCE_ROOT}/docs/Varnok.txt
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${DGRELAY_PACKAGING_DIR}/dgrelay.service
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# CPack: the same settings serve both generators; each build tree makes the
# one package that fits its platform.
set(CPACK_PACKAGE_NAME dgrelay)
set(CPACK_PACKAGE_VENDOR "dgrelay")
set(CPACK_PACKAGE_CONTACT "${DGRELAY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small UDP relay for one client")
set(CPACK_PACKAGE_DESCRIPTION
"dgrelay binds a UDP port on all IPv4 interfaces and forwards every datagram
that arrives there, unchanged, to a primary destination and (unless switched
off) a copy to a secondary destination. The primary's answers go back to the
sender of the most recent datagram. On request it records all received
traffic in a spy file, as raw bytes or hex text.
It is configured by a ten-line settings file, Varnok.txt, in its working
directory, serves one client per run and exits with status 1 when the relay
ends. An example systemd unit that restarts it after each run is included.")
set(CPACK_RESOURCE_FILE_README ${DGRELAY_SOURCE_ROOT}/README.md)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
# Read by cpack itself, once per generator (see the file).
set(CPACK_PROJECT_CONFIG_FILE ${DGRELAY_PACKAGING_DIR}/cpack-options.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  # dgrelay-VERSION-win64.zip, everything in a folder of the same name.
  set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME dgrelay)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DGRELAY_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # dgrelay_VERSION-1_ARCH.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Depends is computed from the program's shared libraries (libc6,
  # libstdc++6, libgcc-s1) by dpkg-shlibdeps, from dpkg-dev; without it,
  # cpack-options.cmake names those packages without versions.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
