# Install rules and CPack settings of dgrelay. Included once, at the end of
# the top-level CMakeLists.txt, after the dgrelay target is defined.
#
#   cmake --install BUILD [--prefix DIR]   program, manual page, documents
#   cd BUILD && cpack                      a .deb on Linux, a .zip for Windows
#
# Linux (GNU layout under the prefix):
#   bin/dgrelay                            (stripped in the package, and
#                                          without its .comment section)
#   share/man/man1/dgrelay.1.gz            (dgrelay.1 where gzip is missing)
#   share/doc/dgrelay/README.md
#   share/doc/dgrelay/Varnok.txt           annotated example settings file
#   share/doc/dgrelay/copyright            the licence (LICENSE), in Debian's
#                                          machine-readable format
#   share/doc/dgrelay/changelog.Debian.gz  (changelog.Debian where gzip is
#                                          missing)
#   share/doc/dgrelay/examples/dgrelay.service   one relay
#   share/doc/dgrelay/examples/dgrelay@.service  one relay per instance
#   share/lintian/overrides/dgrelay        lintian overrides, with reasons
# Windows (flat, so that the example settings file sits beside the program
# and is read when it runs in its own folder):
#   dgrelay.exe  Varnok.txt  README-windows.txt  README.md  LICENSE.txt
#   dgrelay-loop.cmd  dgrelay-service.cmd

include(GNUInstallDirs)

set(DGRELAY_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(DGRELAY_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

set(DGRELAY_PACKAGE_MAINTAINER "dgrelay maintainers <dgrelay@example.org>"
  CACHE STRING "Maintainer field of the Debian package (Name <address>)")

if(WIN32)
  install(TARGETS dgrelay RUNTIME DESTINATION .)
  # The text files get Windows line ends, for editors that want them (the
  # program reads either kind) and for cmd.exe, which wants them in a batch
  # file; LICENSE becomes LICENSE.txt, which Windows opens with Notepad.
  foreach(text ${DGRELAY_SOURCE_ROOT}/docs/Varnok.txt
               ${DGRELAY_PACKAGING_DIR}/README-windows.txt
               ${DGRELAY_PACKAGING_DIR}/dgrelay-loop.cmd
               ${DGRELAY_PACKAGING_DIR}/dgrelay-service.cmd
               ${DGRELAY_SOURCE_ROOT}/LICENSE)
    get_filename_component(name ${text} NAME)
    if(name STREQUAL "LICENSE")
      set(name LICENSE.txt)
    endif()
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
  # A stripped install (cpack, cmake --install --strip) also drops the
  # .comment section (compiler versions), as Debian's dh_strip does.
  if(CMAKE_STRIP)
    install(CODE "set(dgrelay_strip [[${CMAKE_STRIP}]])
      set(dgrelay_program [[${CMAKE_INSTALL_BINDIR}/dgrelay]])")
    install(CODE [[
      if(CMAKE_INSTALL_DO_STRIP)
        if(NOT IS_ABSOLUTE "${dgrelay_program}")
          set(dgrelay_program "${CMAKE_INSTALL_PREFIX}/${dgrelay_program}")
        endif()
        execute_process(COMMAND "${dgrelay_strip}" --remove-section=.comment
            "$ENV{DESTDIR}${dgrelay_program}"
          RESULT_VARIABLE dgrelay_result)
        if(NOT dgrelay_result EQUAL 0)
          message(FATAL_ERROR "${dgrelay_strip} --remove-section=.comment failed")
        endif()
      endif()]])
  endif()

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

  # The Debian changelog, compressed the same way (gzip -9 -n).
  set(DGRELAY_CHANGELOG ${DGRELAY_PACKAGING_DIR}/changelog.Debian)
  if(DGRELAY_GZIP)
    set(DGRELAY_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
    add_custom_command(OUTPUT ${DGRELAY_CHANGELOG_GZ}
      COMMAND ${CMAKE_COMMAND} -DGZIP=${DGRELAY_GZIP} -DINPUT=${DGRELAY_CHANGELOG}
              -DOUTPUT=${DGRELAY_CHANGELOG_GZ}
              -P ${DGRELAY_PACKAGING_DIR}/gzip-manpage.cmake
      DEPENDS ${DGRELAY_CHANGELOG} ${DGRELAY_PACKAGING_DIR}/gzip-manpage.cmake
      COMMENT "Compressing the Debian changelog"
      VERBATIM)
    add_custom_target(dgrelay-changelog ALL DEPENDS ${DGRELAY_CHANGELOG_GZ})
    install(FILES ${DGRELAY_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${DGRELAY_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  install(FILES
      ${DGRELAY_SOURCE_ROOT}/README.md
      ${DGRELAY_SOURCE_ROOT}/docs/Varnok.txt
      ${DGRELAY_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Lintian overrides, each with its reason (see the file); a statically
  # linked build (cmake/hardening.cmake, DGRELAY_STATIC) adds the one its
  # kind of program needs.
  file(READ ${DGRELAY_PACKAGING_DIR}/lintian-overrides DGRELAY_OVERRIDES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${DGRELAY_PACKAGING_DIR}/lintian-overrides)
  if(DGRELAY_STATIC_PIE)
    string(APPEND DGRELAY_OVERRIDES
"# A static PIE (DGRELAY_STATIC_PIE, linked with -static-pie) is a
# position-independent file without NEEDED entries: lintian takes it for a
# shared library that does not link the C library, which it has inside.
dgrelay: shared-library-lacks-prerequisites [usr/bin/dgrelay]
")
  elseif(DGRELAY_STATIC)
    string(APPEND DGRELAY_OVERRIDES
"# Linked statically on purpose: the toolchain file asks for it with
# DGRELAY_STATIC (see cmake/hardening.cmake).
dgrelay: statically-linked-binary [usr/bin/dgrelay]
")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides "${DGRELAY_OVERRIDES}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME dgrelay)
  # Examples only: the package installs no unit where systemd looks, so it
  # starts nothing by itself.
  install(FILES
      ${DGRELAY_PACKAGING_DIR}/dgrelay.service
      ${DGRELAY_PACKAGING_DIR}/dgrelay@.service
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
ends. Two example systemd units that restart it after each run are included:
one for a single relay, and a template for several relays on one host.")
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
  # Linux cross builds (cmake/*-linux-gnu.cmake): the package is for the
  # target, whose Debian architecture CPack cannot know (it would take the
  # build machine's, from dpkg --print-architecture). 32-bit ARM is built
  # for hard-float ARMv7 only (cmake/arm-linux-gnueabihf.cmake).
  if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    else()
      message(WARNING "dgrelay: no Debian architecture known for "
        "${CMAKE_SYSTEM_PROCESSOR}; set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
    endif()
  endif()
  # A statically linked program (DGRELAY_STATIC, or DGRELAY_STATIC_PIE from
  # the same toolchain files) needs no library package, and dpkg-shlibdeps
  # has nothing to read in it: no Depends.
  if(DGRELAY_STATIC OR DGRELAY_STATIC_PIE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  endif()
endif()

include(CPack)
