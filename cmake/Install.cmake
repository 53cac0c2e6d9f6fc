# Installation and packaging: headers, the two shared libraries, the tools,
# the documentation and the examples; a CMake package (find_package(ZRInterB2C)
# with the imported targets ZRInterB2C::ZRInterB2C and ZRInterB2C::ZRInterM)
# and pkg-config files (zrinterb2c, zrinterm); with the tools also the
# gateway emulator (ZRInterB2C::ZRIGateway, zrigateway).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZRI_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZRInterB2C)

install(TARGETS ZRInterB2C ZRInterM
  EXPORT ZRInterB2CTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/include/ZRInterB2C.h
  ${PROJECT_SOURCE_DIR}/include/ZRInterM.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The gateway emulator, for hosts that test against it (built with the tools).
if(TARGET ZRIGateway)
  install(TARGETS ZRIGateway
    EXPORT ZRInterB2CTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES
    ${PROJECT_SOURCE_DIR}/tools/gateway/GatewayEmulator.h
    ${PROJECT_SOURCE_DIR}/tools/gateway/Scenario.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zrigateway)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zrigateway/scenarios)
endif()

install(EXPORT ZRInterB2CTargets
  NAMESPACE ZRInterB2C::
  FILE ZRInterB2CTargets.cmake
  DESTINATION ${ZRI_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZRInterB2CConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZRInterB2CConfig.cmake
  INSTALL_DESTINATION ${ZRI_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZRInterB2CConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZRInterB2CConfig.cmake
  ${PROJECT_BINARY_DIR}/ZRInterB2CConfigVersion.cmake
  DESTINATION ${ZRI_INSTALL_CMAKEDIR})

# pkg-config: one file per library, from one template. The prefix is taken
# relative to the .pc file, so a staged or moved install stays usable.
file(RELATIVE_PATH ZRI_PC_PREFIX_FROM_PCDIR
  /zri-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /zri-prefix)
string(REGEX REPLACE "/$" "" ZRI_PC_PREFIX_FROM_PCDIR "${ZRI_PC_PREFIX_FROM_PCDIR}")
set(_zri_pcs ZRInterB2C ZRInterM)
if(TARGET ZRIGateway)
  list(APPEND _zri_pcs ZRIGateway)
endif()
foreach(_pc IN LISTS _zri_pcs)
  string(TOLOWER ${_pc} ZRI_PC_NAME)
  set(ZRI_PC_LIBRARY ${_pc})
  set(ZRI_PC_EXTRA_CFLAGS "")
  if(_pc STREQUAL "ZRInterB2C")
    set(ZRI_PC_DESCRIPTION "Client interface library for one customer's link to a futures gateway")
  elseif(_pc STREQUAL "ZRInterM")
    set(ZRI_PC_DESCRIPTION "Interface core of ZRInterB2C, for hosts with their own configuration and callbacks")
  else()
    set(ZRI_PC_DESCRIPTION "Futures gateway emulator of ZRInterB2C (C++20), for tests and development of hosts")
    set(ZRI_PC_EXTRA_CFLAGS " -I\${includedir}/zrigateway")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zrinter.pc.in ${PROJECT_BINARY_DIR}/${ZRI_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${ZRI_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The tools find the installed library beside them.
foreach(_tool IN ITEMS zri-client zri-gateway zri-log)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
