# TinyXML 1 from Debian's source package, fetched into the build tree at
# configure time (tools/fetch-source.sh) and never kept in the repository.
#   qv_tinyxml_kernel  freestanding, for the hypervisor image, against the
#                      C library names of services/xenv
#   qv_tinyxml_host    the same files for host tests
# Debian's packaging makes the header insist on the STL forms; the hypervisor
# has no STL, so the build compiles a copy of the sources whose header leaves
# that choice to the build (TinyXML's own string class then stands in).
set(QV_TINYXML_PACKAGE_VERSION "2.6.2-6+deb12u1" CACHE STRING "Debian version of the tinyxml source package")
set(QV_TINYXML_ROOT ${CMAKE_BINARY_DIR}/deps/tinyxml)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-source.sh tinyxml ${QV_TINYXML_ROOT} ${QV_TINYXML_PACKAGE_VERSION}
  RESULT_VARIABLE qv_tinyxml_fetch)
if(NOT qv_tinyxml_fetch EQUAL 0 OR NOT EXISTS ${QV_TINYXML_ROOT}/src/tinyxml.cpp)
  message(FATAL_ERROR "could not fetch the tinyxml sources (tools/fetch-source.sh tinyxml ${QV_TINYXML_ROOT})")
endif()

set(QV_TINYXML_DIR ${QV_TINYXML_ROOT}/nostl)
set(QV_TINYXML_FILES tinyxml.cpp tinyxmlparser.cpp tinyxmlerror.cpp tinystr.cpp tinyxml.h tinystr.h)
foreach(f ${QV_TINYXML_FILES})
  file(READ ${QV_TINYXML_ROOT}/src/${f} qv_tinyxml_text)
  if(f STREQUAL "tinyxml.h")
    string(REPLACE "#ifndef TIXML_USE_STL\n\t#define TIXML_USE_STL\n#endif\n" "" qv_tinyxml_text "${qv_tinyxml_text}")
    string(FIND "${qv_tinyxml_text}" "#define TIXML_USE_STL" qv_tinyxml_forced)
    if(NOT qv_tinyxml_forced EQUAL -1)
      message(FATAL_ERROR "tinyxml.h still forces TIXML_USE_STL")
    endif()
  endif()
  # Written beside, then copied only when it differs: no rebuild per configure.
  file(WRITE ${QV_TINYXML_ROOT}/staged/${f} "${qv_tinyxml_text}")
  configure_file(${QV_TINYXML_ROOT}/staged/${f} ${QV_TINYXML_DIR}/${f} COPYONLY)
endforeach()
set(QV_TINYXML_SOURCES tinyxml.cpp tinyxmlparser.cpp tinyxmlerror.cpp tinystr.cpp)
list(TRANSFORM QV_TINYXML_SOURCES PREPEND ${QV_TINYXML_DIR}/)

add_library(qv_tinyxml_kernel OBJECT ${QV_TINYXML_SOURCES})
target_compile_options(qv_tinyxml_kernel PRIVATE
  -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer
  -mgeneral-regs-only -mno-red-zone -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-common
  -nostdinc -O2 -w)
target_include_directories(qv_tinyxml_kernel SYSTEM PUBLIC ${QV_TINYXML_DIR} ${CMAKE_SOURCE_DIR}/services/xenv
  ${CMAKE_BINARY_DIR}/gcc-include)

# Host: built only when a host target links it.
add_library(qv_tinyxml_host STATIC EXCLUDE_FROM_ALL ${QV_TINYXML_SOURCES})
target_compile_options(qv_tinyxml_host PRIVATE -O2 -w)
target_include_directories(qv_tinyxml_host SYSTEM PUBLIC ${QV_TINYXML_DIR})
