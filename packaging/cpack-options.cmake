# Read by cpack (CPACK_PROJECT_CONFIG_FILE) once for each generator it runs.
#
# Debian package: its Depends comes from dpkg-shlibdeps (package dpkg-dev).
# Where that tool is missing, CPack would make a package with no Depends at
# all, so name the libraries' packages here instead, without versions.
# A statically linked build (a cross build) has turned dpkg-shlibdeps off
# already: it depends on nothing.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(DGRELAY_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DGRELAY_DPKG_SHLIBDEPS)
    message(STATUS "dgrelay: dpkg-shlibdeps not found (install dpkg-dev); "
                   "Depends: libc6, libgcc-s1, libstdc++6 without versions")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
endif()
