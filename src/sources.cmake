# The program's sources but main, the one list of the core library that the
# program, its tests and the fuzz targets link (src/CMakeLists.txt):
# DGRELAY_SOURCES, with the system files picked for the target: net/'s,
# metrics/'s and service/'s *_linux.cpp on Linux and *_windows.cpp on
# Windows, system/'s posix.cpp or windows.cpp. No other system has its
# files. Included with DGRELAY_SRC set to this folder.
if(WIN32)
  set(DGRELAY_SYSTEM windows)
  set(DGRELAY_SYSTEMFILE windows.cpp)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(DGRELAY_SYSTEM linux)
  set(DGRELAY_SYSTEMFILE posix.cpp)
else()
  message(FATAL_ERROR "dgrelay builds for Linux and for Windows only, not for ${CMAKE_SYSTEM_NAME}.")
endif()
set(DGRELAY_SOURCES
  ${DGRELAY_SRC}/command/command.cpp
  ${DGRELAY_SRC}/settings/settings.cpp
  ${DGRELAY_SRC}/system/system.cpp
  ${DGRELAY_SRC}/system/${DGRELAY_SYSTEMFILE}
  ${DGRELAY_SRC}/net/sockets.cpp
  ${DGRELAY_SRC}/net/addresses.cpp
  ${DGRELAY_SRC}/net/names.cpp
  ${DGRELAY_SRC}/net/sockets_${DGRELAY_SYSTEM}.cpp
  ${DGRELAY_SRC}/net/receive_${DGRELAY_SYSTEM}.cpp
  ${DGRELAY_SRC}/net/send_${DGRELAY_SYSTEM}.cpp
  ${DGRELAY_SRC}/net/waits_${DGRELAY_SYSTEM}.cpp
  ${DGRELAY_SRC}/relay/loop.cpp
  ${DGRELAY_SRC}/relay/relay.cpp
  ${DGRELAY_SRC}/relay/destinations.cpp
  ${DGRELAY_SRC}/sessions/sessions.cpp
  ${DGRELAY_SRC}/sessions/table.cpp
  ${DGRELAY_SRC}/capture/formats.cpp
  ${DGRELAY_SRC}/capture/files.cpp
  ${DGRELAY_SRC}/capture/writer.cpp
  ${DGRELAY_SRC}/counters/counters.cpp
  ${DGRELAY_SRC}/metrics/request.cpp
  ${DGRELAY_SRC}/metrics/responder.cpp
  ${DGRELAY_SRC}/metrics/endpoint_${DGRELAY_SYSTEM}.cpp
  ${DGRELAY_SRC}/service/service.cpp
  ${DGRELAY_SRC}/service/service_${DGRELAY_SYSTEM}.cpp)
