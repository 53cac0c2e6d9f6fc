# Build flags as INTERFACE targets; a target links those it needs (PRIVATE),
# nothing is set for the whole tree.
#
#   zri_warnings    -Wall -Wextra: every target built from this project's code.
#   zri_gbk_texts   the texts the system defines are GBK bytes in the binary
#                   while the sources stay UTF-8: the library layers whose
#                   sources hold such texts, and the tests that compare them.
#   zri_sanitizers  the instrumentation that ZRI_SANITIZE, ZRI_TSAN or ZRI_FUZZ
#                   asks for: every target built from this project's code.
#                   A static library passes the link options on to whoever
#                   links it.

add_library(zri_warnings INTERFACE)
target_compile_options(zri_warnings INTERFACE -Wall -Wextra)

# GB18030 encodes every GBK character as GBK does, and also the few other
# characters standard headers use (the micro sign of <chrono>).
add_library(zri_gbk_texts INTERFACE)
if(ZRI_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang has no GBK/GB18030 execution character set: in fuzz builds the
  # texts stay in the sources' UTF-8. Nothing a fuzzer checks depends on
  # their encoding.
else()
  target_compile_options(zri_gbk_texts INTERFACE -fexec-charset=GB18030)
endif()

add_library(zri_sanitizers INTERFACE)
if(ZRI_SANITIZE)
  target_compile_options(zri_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(zri_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(ZRI_TSAN)
  target_compile_options(zri_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zri_sanitizers INTERFACE -fsanitize=thread)
endif()
if(ZRI_FUZZ)
  # The fuzz targets themselves add -fsanitize=fuzzer when they link.
  target_compile_options(zri_sanitizers INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                  -fno-omit-frame-pointer)
  target_link_options(zri_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
