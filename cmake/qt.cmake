# The Qt the plug-in, its tests and the example client are built with:
# TAMBER_QT=5 or 6, or left empty for Qt 6 where it is found and Qt 5.15
# otherwise. Everything below uses Qt's versionless targets (Qt::Core,
# Qt::SerialBus) and TAMBER_QT_MAJOR, so nothing else names a version.
set(TAMBER_QT "" CACHE STRING "Qt major version of the plug-in: 5, 6, or empty for 6 where found, else 5")
set_property(CACHE TAMBER_QT PROPERTY STRINGS "" 5 6)
if(NOT TAMBER_QT MATCHES "^(5|6)?$")
  message(FATAL_ERROR "TAMBER_QT=${TAMBER_QT}: the plug-in builds for Qt 5 or Qt 6")
endif()

# Qt 6.2 is the first Qt 6 with SerialBus; 5.15 is the last Qt 5.
set(tamber_qt_minimum_5 5.15)
set(tamber_qt_minimum_6 6.2)

set(TAMBER_QT_MAJOR "${TAMBER_QT}")
if(NOT TAMBER_QT_MAJOR)
  # Asked for SerialBus alone, so that a Qt 6 without it loads no Qt 6
  # targets beside the Qt 5 ones found next.
  find_package(Qt6 ${tamber_qt_minimum_6} QUIET COMPONENTS SerialBus)
  if(Qt6_FOUND)
    set(TAMBER_QT_MAJOR 6)
  else()
    set(TAMBER_QT_MAJOR 5)
  endif()
endif()
find_package(Qt${TAMBER_QT_MAJOR} ${tamber_qt_minimum_${TAMBER_QT_MAJOR}} REQUIRED COMPONENTS Core SerialBus)
message(STATUS "Qt CAN bus plug-in for Qt ${Qt${TAMBER_QT_MAJOR}_VERSION}")
# For the scripts that run Qt's own tools against a build tree.
set(TAMBER_QT_MAJOR ${TAMBER_QT_MAJOR} CACHE INTERNAL "Qt major version the plug-in is built for")

# tamber_use_qt_runtime(<target>...): on MinGW, link the C++ runtime that the
# Qt kit ships beside its DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) instead of a static copy. Qt's DLLs load that runtime
# anyway; a second copy inside the plug-in would keep runtime state of its
# own (thread records, thread-local keys, the unwinder's view of an exception
# thrown through Qt's code), and would add nothing to ship, as the kit's DLLs
# are beside every MinGW Qt application already. The one condition: the
# plug-in is built with the kit's own MinGW, as every Qt plug-in must be.
function(tamber_use_qt_runtime)
  set_target_properties(${ARGN} PROPERTIES TAMBER_QT_RUNTIME ON)
endfunction()
