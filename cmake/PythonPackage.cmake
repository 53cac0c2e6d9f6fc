# The Python package zrinter (python/) can carry the interface core and the
# gateway emulator: the install component "python" places them into
# <prefix>/zrinter/, so that with the package folder as the prefix
#
#   cmake --install <build> --component python --prefix python
#
# the package finds the library beside itself and `pip install ./python`
# takes both along. Left out of a full install.
if(NOT TARGET ZRInterM)
  return()
endif()

if(WIN32)
  set(ZRI_PYTHON_LIBRARY_NAME ZRInterM.dll)
else()
  # The versioned file under the plain name the package loads.
  set(ZRI_PYTHON_LIBRARY_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}ZRInterM${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()
install(FILES $<TARGET_FILE:ZRInterM>
  DESTINATION zrinter
  RENAME ${ZRI_PYTHON_LIBRARY_NAME}
  COMPONENT python
  EXCLUDE_FROM_ALL)
if(TARGET zri-gateway)
  install(PROGRAMS $<TARGET_FILE:zri-gateway>
    DESTINATION zrinter
    COMPONENT python
    EXCLUDE_FROM_ALL)
endif()
