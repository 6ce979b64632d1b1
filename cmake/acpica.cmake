# The ACPI kit (ACPICA 20220331) from the Linux tree in Debian's
# linux-source-6.1 binary package (dual BSD-3-Clause/GPL-2.0), fetched into
# the build tree at configure time (tools/fetch-deb.sh) and never kept in the
# repository. Only drivers/acpi/acpica and include/acpi are unpacked.
#   qv_acpica_kernel  freestanding, for the hypervisor image
#   qv_acpica_host    the same files against the system C library, for host tests
# Both take their environment from platform/acpica_env (acqv.h), which the
# kit's platform selection reaches through the shadow headers there.
set(QV_ACPICA_PACKAGE linux-source-6.1)
set(QV_ACPICA_PACKAGE_VERSION "" CACHE STRING "Debian version of linux-source-6.1 (empty: the suite's)")
set(QV_ACPICA_ROOT ${CMAKE_BINARY_DIR}/deps/linux-source)
set(QV_ACPICA_SRC ${QV_ACPICA_ROOT}/src)

execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-deb.sh ${QV_ACPICA_PACKAGE} ${QV_ACPICA_ROOT} ${QV_ACPICA_PACKAGE_VERSION}
  RESULT_VARIABLE qv_acpica_fetch)
if(NOT qv_acpica_fetch EQUAL 0)
  message(FATAL_ERROR "could not fetch ${QV_ACPICA_PACKAGE} (tools/fetch-deb.sh ${QV_ACPICA_PACKAGE} ${QV_ACPICA_ROOT})")
endif()

set(qv_acpica_tarball ${QV_ACPICA_ROOT}/root/usr/src/${QV_ACPICA_PACKAGE}.tar.xz)
set(qv_acpica_stamp ${QV_ACPICA_SRC}/.unpacked)
# The fetch stamp names the package and its pins: a newly pinned package is
# unpacked again.
file(READ ${QV_ACPICA_ROOT}/.fetched qv_acpica_fetched)
set(qv_acpica_unpacked "")
if(EXISTS ${qv_acpica_stamp})
  file(READ ${qv_acpica_stamp} qv_acpica_unpacked)
endif()
if(NOT qv_acpica_unpacked STREQUAL qv_acpica_fetched OR NOT EXISTS ${QV_ACPICA_SRC}/drivers/acpi/acpica/utxface.c)
  file(REMOVE_RECURSE ${QV_ACPICA_SRC})
  file(MAKE_DIRECTORY ${QV_ACPICA_SRC})
  execute_process(
    COMMAND tar -xJf ${qv_acpica_tarball} -C ${QV_ACPICA_SRC} --strip-components=1 --wildcards
            "${QV_ACPICA_PACKAGE}/drivers/acpi/acpica/*" "${QV_ACPICA_PACKAGE}/include/acpi/*"
    RESULT_VARIABLE qv_acpica_untar)
  if(NOT qv_acpica_untar EQUAL 0 OR NOT EXISTS ${QV_ACPICA_SRC}/drivers/acpi/acpica/utxface.c)
    message(FATAL_ERROR "could not unpack ACPICA from ${qv_acpica_tarball}")
  endif()
  file(WRITE ${qv_acpica_stamp} "${qv_acpica_fetched}")
endif()

set(QV_ACPICA_DIR ${QV_ACPICA_SRC}/drivers/acpi/acpica)
# Everything of the interpreter except the debugger, the dump helpers only
# the debugger uses and the parts for tools (timer, UUID text, allocation
# tracking, the kit's own printf).
file(GLOB QV_ACPICA_SOURCES ${QV_ACPICA_DIR}/*.c)
list(FILTER QV_ACPICA_SOURCES EXCLUDE REGEX "/(db[a-z]+|rsdump|nsdumpdv|hwtimer|uttrack|utuuid|utprint)\\.c$")

# The shadow headers come first so that the kit's platform selection finds
# our environment; the kit's own include tree next.
set(QV_ACPICA_INCLUDES ${CMAKE_SOURCE_DIR}/platform/acpica_env ${QV_ACPICA_SRC}/include ${QV_ACPICA_DIR})
set(QV_ACPICA_DEFINITIONS BUILDING_ACPICA)
# Third-party C: its own warnings stay off.
set(QV_ACPICA_C_FLAGS -w -O2 -fno-strict-aliasing -fno-common)

add_library(qv_acpica_kernel OBJECT ${QV_ACPICA_SOURCES})
target_compile_options(qv_acpica_kernel PRIVATE ${QV_ACPICA_C_FLAGS}
  -ffreestanding -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer -mgeneral-regs-only
  -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns -nostdinc -isystem ${CMAKE_BINARY_DIR}/gcc-include)
target_compile_definitions(qv_acpica_kernel PRIVATE ${QV_ACPICA_DEFINITIONS})
target_include_directories(qv_acpica_kernel BEFORE PRIVATE ${QV_ACPICA_INCLUDES})

# Host: built only when a host target links it.
add_library(qv_acpica_host STATIC EXCLUDE_FROM_ALL ${QV_ACPICA_SOURCES})
target_compile_options(qv_acpica_host PRIVATE ${QV_ACPICA_C_FLAGS})
target_compile_definitions(qv_acpica_host PRIVATE ${QV_ACPICA_DEFINITIONS} QV_HOSTED)
target_include_directories(qv_acpica_host BEFORE PRIVATE ${QV_ACPICA_INCLUDES})

# Our code that calls the kit sees its headers as system headers.
set(QV_ACPICA_PUBLIC_INCLUDES ${CMAKE_SOURCE_DIR}/platform/acpica_env ${QV_ACPICA_SRC}/include)
