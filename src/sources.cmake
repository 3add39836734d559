# The program's sources but main, the one list of the core library that the
# program, its tests and the fuzz targets link (src/CMakeLists.txt):
# DGRELAY_SOURCES, with the platform file of each folder picked for the
# target (windows.cpp on Windows, posix.cpp elsewhere). Included with
# DGRELAY_SRC set to this folder.
if(WIN32)
  set(DGRELAY_PLATFORMFILE windows.cpp)
else()
  set(DGRELAY_PLATFORMFILE posix.cpp)
endif()
set(DGRELAY_SOURCES
  ${DGRELAY_SRC}/command/command.cpp
  ${DGRELAY_SRC}/settings/settings.cpp
  ${DGRELAY_SRC}/system/system.cpp
  ${DGRELAY_SRC}/system/${DGRELAY_PLATFORMFILE}
  ${DGRELAY_SRC}/net/sockets.cpp
  ${DGRELAY_SRC}/net/bsdcalls.cpp
  ${DGRELAY_SRC}/net/${DGRELAY_PLATFORMFILE}
  ${DGRELAY_SRC}/relay/relay.cpp
  ${DGRELAY_SRC}/sessions/sessions.cpp
  ${DGRELAY_SRC}/sessions/table.cpp
  ${DGRELAY_SRC}/capture/formats.cpp
  ${DGRELAY_SRC}/capture/files.cpp
  ${DGRELAY_SRC}/capture/writer.cpp)
