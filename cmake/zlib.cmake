# zlib from Debian's source package, fetched into the build tree at configure
# time (tools/fetch-source.sh) and never kept in the repository.
#   qv_zlib_kernel  the inflate side, freestanding, for the hypervisor image
#   qv_zlib_host    the same files plus deflate, for host tests and tools
# Both are built the same way: without zlib's file layer and default
# allocator (Z_SOLO; callers pass zalloc/zfree), with memcpy (formats/zenv in the
# kernel), 32-bit words for the braided CRC, and every symbol prefixed with
# z_ so that no other copy of zlib and no name of ours can meet it.
set(QV_ZLIB_PACKAGE_VERSION "1:1.2.13.dfsg-1" CACHE STRING "Debian version of the zlib source package")
set(QV_ZLIB_ROOT ${CMAKE_BINARY_DIR}/deps/zlib)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-source.sh zlib ${QV_ZLIB_ROOT} ${QV_ZLIB_PACKAGE_VERSION}
  RESULT_VARIABLE qv_zlib_fetch)
if(NOT qv_zlib_fetch EQUAL 0 OR NOT EXISTS ${QV_ZLIB_ROOT}/src/inflate.c)
  message(FATAL_ERROR "could not fetch the zlib sources (tools/fetch-source.sh zlib ${QV_ZLIB_ROOT})")
endif()
set(QV_ZLIB_DIR ${QV_ZLIB_ROOT}/src)

set(QV_ZLIB_INFLATE_SOURCES inflate.c inftrees.c inffast.c crc32.c adler32.c zutil.c)
list(TRANSFORM QV_ZLIB_INFLATE_SOURCES PREPEND ${QV_ZLIB_DIR}/)
set(QV_ZLIB_DEFLATE_SOURCES deflate.c trees.c)
list(TRANSFORM QV_ZLIB_DEFLATE_SOURCES PREPEND ${QV_ZLIB_DIR}/)
set(QV_ZLIB_DEFINITIONS Z_PREFIX Z_SOLO ZLIB_CONST Z_U4=unsigned)

add_library(qv_zlib_kernel OBJECT ${QV_ZLIB_INFLATE_SOURCES})
target_compile_options(qv_zlib_kernel PRIVATE
  -ffreestanding -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer -mgeneral-regs-only
  -mno-red-zone -fno-asynchronous-unwind-tables -fno-common -nostdinc -O2
  -include ${CMAKE_SOURCE_DIR}/formats/zenv/string.h -isystem ${CMAKE_BINARY_DIR}/gcc-include)
target_compile_definitions(qv_zlib_kernel PUBLIC ${QV_ZLIB_DEFINITIONS} PRIVATE HAVE_MEMCPY)
target_include_directories(qv_zlib_kernel SYSTEM PUBLIC ${QV_ZLIB_DIR})

# Host: built only when a host target links it.
add_library(qv_zlib_host STATIC EXCLUDE_FROM_ALL ${QV_ZLIB_INFLATE_SOURCES} ${QV_ZLIB_DEFLATE_SOURCES})
target_compile_options(qv_zlib_host PRIVATE -O2 -include string.h)
target_compile_definitions(qv_zlib_host PUBLIC ${QV_ZLIB_DEFINITIONS} PRIVATE HAVE_MEMCPY)
target_include_directories(qv_zlib_host SYSTEM PUBLIC ${QV_ZLIB_DIR})
