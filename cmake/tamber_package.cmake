# Installing the access library as a package: the versioned shared library,
# its headers, a CMake package (find_package(tamber CONFIG) gives
# tamber::tamber) and a pkg-config file. Included from api/, where the
# targets are made.
include(CMakePackageConfigHelpers)

set(tamber_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tamber)
set(tamber_headers tamber.h)

if(TAMBER_USB STREQUAL "emulated")
  # The emulator's test interface, and a resolver that finds it in the loaded
  # plug-in: an application's test must drive the emulator that the plug-in
  # holds, so this target gives headers only and never links libtamber.
  # The loader's list of functions, made from the declarations so that it
  # never falls behind them.
  set(tamber_emu_functions_header ${CMAKE_CURRENT_BINARY_DIR}/tamber_emulator_functions.h)
  include(${PROJECT_SOURCE_DIR}/cmake/x_list.cmake)
  tamber_x_list(${CMAKE_CURRENT_SOURCE_DIR}/usb/emulated/tamber_emulator.h "^TAMBER_API .*tamber_emu_[a-z0-9_]+\\("
                "tamber_emu_([a-z0-9_]+)\\(" TAMBER_EMU_FUNCTIONS ${tamber_emu_functions_header}
                "X(name) for every tamber_emu_name")

  add_library(tamber_emulator_loader INTERFACE)
  add_library(tamber::emulator_loader ALIAS tamber_emulator_loader)
  target_include_directories(tamber_emulator_loader INTERFACE
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}> $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/usb/emulated>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tamber>)
  target_link_libraries(tamber_emulator_loader INTERFACE ${CMAKE_DL_LIBS})
  set_target_properties(tamber_emulator_loader PROPERTIES EXPORT_NAME emulator_loader)
  list(APPEND tamber_headers usb/emulated/tamber_emulator.h usb/emulated/tamber_emulator_loader.h
       ${tamber_emu_functions_header})
  set(tamber_exported_targets tamber tamber_emulator_loader)
else()
  set(tamber_exported_targets tamber)
endif()

# Components, for the packages: `library` is what programs run on, `dev`
# what builds against it.
install(TARGETS ${tamber_exported_targets} EXPORT tamberTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(FILES ${tamber_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamber COMPONENT dev)
install(EXPORT tamberTargets NAMESPACE tamber:: DESTINATION ${tamber_package_dir} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tamberConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tamberConfig.cmake
                              INSTALL_DESTINATION ${tamber_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tamberConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tamberConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tamberConfigVersion.cmake
        DESTINATION ${tamber_package_dir} COMPONENT dev)

# The .pc file finds its prefix from its own place, so that it stays right
# under whatever prefix `cmake --install --prefix` is given.
set(tamber_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH tamber_pc_to_prefix /${tamber_pc_dir} /)
string(REGEX REPLACE "/$" "" tamber_pc_to_prefix "${tamber_pc_to_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(tamber_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(tamber_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tamber.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tamber.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tamber.pc DESTINATION ${tamber_pc_dir} COMPONENT dev)
