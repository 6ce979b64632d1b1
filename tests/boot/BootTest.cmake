# qv_boot_test(<name> [IMAGE <file in the build directory>] [LOADER <loader>]
#              [TIMEOUT <seconds>] [LABELS <label>...] ARGS <qvboot.py options>...)
#
# Registers a ctest test that boots an image with tests/boot/qvboot.py. Every
# boot test carries the label "boot" and first has its image brought up to
# date by a build fixture, so that `ctest -L boot` never boots a stale image.
# Included by each directory that registers boot tests (its variables are
# per directory).

# Debian's python3 (tools/setup.sh installs it) rather than whatever a user's
# PATH puts first; the runner needs only the standard library.
find_program(QV_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_PYTHON3)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_PYTHON3 ${Python3_EXECUTABLE} CACHE FILEPATH "python3 for the boot tests" FORCE)
endif()
set(QV_BOOT_RUNNER ${CMAKE_SOURCE_DIR}/tests/boot/qvboot.py)

# The runner's own timeouts by loader; ctest's is a margin above.
set(QV_BOOT_TIMEOUT_mb1 30)
set(QV_BOOT_TIMEOUT_grub-bios 60)
set(QV_BOOT_TIMEOUT_grub-efi 90)
set(QV_BOOT_TIMEOUT_bochs 180)

# The current image's banner and its stop at the first start-up step it does
# not have yet.
set(QV_BOOT_EXPECT_BANNER_STOP
  --expect "Quorvane"
  --expect "Version R5.3.01.26202"
  --expect "Init CPU"
  --expect "ERR: 00000075"
  --expect "Hypervisor boot failed.")

# GRUB reports a file it could not load and then boots on without it.
set(QV_BOOT_GRUB_CLEAN --reject "re:^error: ")

function(qv_boot_image_fixture image)
  set(fixture qv_image_${image})
  # Once per image, whichever directory registers the first test of it.
  get_property(known GLOBAL PROPERTY QV_BOOT_IMAGES)
  if(NOT image IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY QV_BOOT_IMAGES ${image})
    add_test(NAME build_${image}
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${image})
    # Two builds at once in one tree would race on the shared kernel objects.
    set_tests_properties(build_${image} PROPERTIES
      FIXTURES_SETUP ${fixture} RESOURCE_LOCK qv_build LABELS "boot;build" TIMEOUT 600)
  endif()
endfunction()

function(qv_boot_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "IMAGE;LOADER;TIMEOUT" "LABELS;ARGS")
  if(NOT T_IMAGE)
    set(T_IMAGE quorvane.elf)
  endif()
  if(NOT T_LOADER)
    set(T_LOADER mb1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${QV_BOOT_TIMEOUT_${T_LOADER}})
  endif()
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "qv_boot_test(${name}): unknown loader ${T_LOADER}")
  endif()
  math(EXPR ctest_timeout "${T_TIMEOUT} + 30")

  qv_boot_image_fixture(${T_IMAGE})
  add_test(NAME ${name}
           COMMAND ${QV_PYTHON3} ${QV_BOOT_RUNNER}
                   --loader ${T_LOADER}
                   --image ${CMAKE_BINARY_DIR}/${T_IMAGE}
                   --build-dir ${CMAKE_BINARY_DIR}
                   --name ${name}
                   --timeout ${T_TIMEOUT}
                   ${T_ARGS})
  # An emulated machine with several CPUs runs one host thread per CPU; a
  # starved one misses the start-up waits of CPU enumeration, so ctest
  # reserves as many processors for it.
  set(processors 1)
  list(FIND T_ARGS --smp smp_at)
  if(smp_at GREATER -1)
    math(EXPR smp_value_at "${smp_at} + 1")
    list(GET T_ARGS ${smp_value_at} processors)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "boot;${T_LABELS}"
    TIMEOUT ${ctest_timeout}
    PROCESSORS ${processors}
    FIXTURES_REQUIRED qv_image_${T_IMAGE})
endfunction()
