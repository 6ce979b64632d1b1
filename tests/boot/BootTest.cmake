# qv_boot_test(<name> [IMAGE <file in the build directory>] [LOADER <loader>]
#              [TIMEOUT <seconds>] [LABELS <label>...] ARGS <qvboot.py options>...)
#
# Registers a ctest test that boots an image with tests/boot/qvboot.py. Every
# boot test carries the label "boot" and first has its image brought up to
# date by a build fixture, so that `ctest -L boot` never boots a stale image.
# qv_boot_tests_from() registers a table of them (tests/boot/boot_tests.cfg).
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

# qv_boot_build_fixture(<fixture> <target>)
#
# A test "build_<target>" that builds the target and sets up the fixture, for
# the boot tests that boot what the target makes.
function(qv_boot_build_fixture fixture target)
  add_test(NAME build_${target} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # Two builds at once in one tree would race on the shared kernel objects.
  set_tests_properties(build_${target} PROPERTIES
    FIXTURES_SETUP ${fixture} RESOURCE_LOCK qv_build LABELS "boot;build" TIMEOUT 600)
endfunction()

function(qv_boot_image_fixture image)
  # Once per image, whichever directory registers the first test of it.
  get_property(known GLOBAL PROPERTY QV_BOOT_IMAGES)
  if(NOT image IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY QV_BOOT_IMAGES ${image})
    qv_boot_build_fixture(qv_image_${image} ${image})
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

# The runner's options a table line may name, with the number of values each
# takes (0: a flag).
set(QV_BOOT_TABLE_OPTIONS
  port:1 empty:1 hold:1 expect:1 expect-lines:1 expect-on:2 expect-on-after:3 reject:1 reject-on:2
  reject-emulator:1 smp:1 memory:1 machine:1 cpu:1 accel:1 nmi-after:1 monitor-after:2
  expect-exit:1 expect-halt:0 expect-image-digest:0 firmware-x2apic:0 screen-on:1 bochs-disk:1
  udp-listen:1 udp-records:0)

# ${name} in a table value: a `let` of the test, else a variable of the
# directory that reads the table.
function(_qv_boot_table_subst out text where)
  string(REGEX MATCHALL "\\$\\{[A-Za-z0-9_]+\\}" refs "${text}")
  if(refs)
    list(REMOVE_DUPLICATES refs)
  endif()
  foreach(ref IN LISTS refs)
    string(REGEX REPLACE "^\\$\\{(.*)\\}$" "\\1" var "${ref}")
    if(DEFINED QV_BT_LET_${var})
      set(value "${QV_BT_LET_${var}}")
    elseif(DEFINED ${var})
      set(value "${${var}}")
    else()
      message(FATAL_ERROR "${where}: ${ref} is neither a let of the test nor a variable")
    endif()
    string(REPLACE "${ref}" "${value}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# qv_boot_tests_from(<table> MODULES <dir> GUESTS <dir>)
#
# Registers one boot test per [name] stanza of the table through
# qv_boot_test; the table's head describes its lines. MODULES is where a
# `config` file lies, GUESTS where the files of `modules` do, unless given
# with an absolute path.
function(qv_boot_tests_from table)
  cmake_parse_arguments(PARSE_ARGV 1 B "" "MODULES;GUESTS" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(READ ${table} text)
  # Semicolons would split CMake's list elements and brackets join them;
  # they come back line by line.
  string(REPLACE ";" "<qv-bt-semicolon>" text "${text}")
  string(REPLACE "[" "<qv-bt-open>" text "${text}")
  string(REPLACE "]" "<qv-bt-close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  # The stanzas: the lines of block <name> in QV_BT_BLOCK_<name>, those of
  # test <name> in QV_BT_TEST_<name>, the tests in their order.
  set(tests)
  set(stanza)
  set(lineno 0)
  foreach(line IN LISTS lines)
    math(EXPR lineno "${lineno} + 1")
    string(REPLACE "<qv-bt-open>" "[" line "${line}")
    string(REPLACE "<qv-bt-close>" "]" line "${line}")
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "" OR stripped MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "<qv-bt-semicolon>")
      message(FATAL_ERROR "${table}:${lineno}: a value cannot hold a semicolon")
    endif()
    if(stripped MATCHES "^\\[block ([A-Za-z0-9_]+)\\]$")
      set(stanza QV_BT_BLOCK_${CMAKE_MATCH_1})
      if(DEFINED ${stanza}_known)
        message(FATAL_ERROR "${table}:${lineno}: block ${CMAKE_MATCH_1} twice")
      endif()
      set(${stanza}_known TRUE)
    elseif(stripped MATCHES "^\\[([A-Za-z0-9_.-]+)\\]$")
      set(stanza QV_BT_TEST_${CMAKE_MATCH_1})
      if(CMAKE_MATCH_1 IN_LIST tests)
        message(FATAL_ERROR "${table}:${lineno}: test ${CMAKE_MATCH_1} twice")
      endif()
      list(APPEND tests ${CMAKE_MATCH_1})
    elseif(stripped MATCHES "^\\[")
      message(FATAL_ERROR "${table}:${lineno}: not a stanza head: ${stripped}")
    elseif(NOT stanza)
      message(FATAL_ERROR "${table}:${lineno}: a line before the first stanza")
    else()
      list(APPEND ${stanza} "${line}")
    endif()
  endforeach()

  foreach(name IN LISTS tests)
    set(where "${table} [${name}]")
    foreach(let IN LISTS lets)
      unset(QV_BT_LET_${let})
    endforeach()
    set(lets)
    set(image)
    set(loader)
    set(timeout)
    set(labels)
    set(needs)
    set(provides)
    set(run_serial)
    set(cost)
    set(cmdline_given FALSE)
    set(args)
    set(pending ${QV_BT_TEST_${name}})
    set(used 0)
    list(LENGTH pending left)
    while(left GREATER 0)
      list(POP_FRONT pending line)
      list(LENGTH pending left)
      string(FIND "${line}" "=" eq)
      if(eq EQUAL -1)
        string(STRIP "${line}" head)
        set(value)
        set(has_value FALSE)
      else()
        string(SUBSTRING "${line}" 0 ${eq} head)
        math(EXPR after "${eq} + 1")
        string(SUBSTRING "${line}" ${after} -1 value)
        string(STRIP "${head}" head)
        string(STRIP "${value}" value)
        # Quotes keep a value's own leading or trailing spaces.
        if(value MATCHES "^\"(.*)\"$")
          set(value "${CMAKE_MATCH_1}")
        endif()
        set(has_value TRUE)
      endif()
      # The head: the key, then the option's leading values ("..." for one
      # with spaces).
      string(REGEX MATCHALL "\"[^\"]*\"|[^ \"]+" words "${head}")
      list(POP_FRONT words key)
      set(leading)
      foreach(word IN LISTS words)
        string(REGEX REPLACE "^\"(.*)\"$" "\\1" word "${word}")
        _qv_boot_table_subst(word "${word}" "${where}")
        list(APPEND leading "${word}")
      endforeach()
      if(key STREQUAL "let")
        list(LENGTH leading n)
        if(NOT n EQUAL 1 OR NOT has_value)
          message(FATAL_ERROR "${where}: `let <name> = <value>`, not: ${line}")
        endif()
        _qv_boot_table_subst(value "${value}" "${where}")
        set(QV_BT_LET_${leading} "${value}")
        list(APPEND lets ${leading})
        continue()
      endif()
      _qv_boot_table_subst(value "${value}" "${where}")
      if(key STREQUAL "use" AND value STREQUAL "")
        # An empty `use`, through a let of the test: nothing.
      elseif(key STREQUAL "use")
        if(NOT QV_BT_BLOCK_${value}_known)
          message(FATAL_ERROR "${where}: no [block ${value}]")
        endif()
        math(EXPR used "${used} + 1")
        if(used GREATER 500)
          message(FATAL_ERROR "${where}: blocks use each other without end")
        endif()
        list(PREPEND pending ${QV_BT_BLOCK_${value}})
        list(LENGTH pending left)
      elseif(key MATCHES "^(image|loader|timeout|provides|run_serial|cost)$")
        set(${key} "${value}")
      elseif(key MATCHES "^(labels|needs)$")
        separate_arguments(words UNIX_COMMAND "${value}")
        list(APPEND ${key} ${words})
      elseif(key STREQUAL "cmdline")
        list(APPEND args --cmdline "${value}")
        set(cmdline_given TRUE)
      elseif(key MATCHES "^(config|modules|module)$")
        if(key STREQUAL "module")
          set(files "${value}")
        else()
          separate_arguments(files UNIX_COMMAND "${value}")
        endif()
        foreach(file IN LISTS files)
          if(NOT IS_ABSOLUTE "${file}")
            if(key STREQUAL "config")
              set(file ${B_MODULES}/${file})
            else()
              set(file ${B_GUESTS}/${file})
            endif()
          endif()
          list(APPEND args --module ${file})
        endforeach()
      elseif(key STREQUAL "qemu")
        separate_arguments(words UNIX_COMMAND "${value}")
        foreach(word IN LISTS words)
          list(APPEND args --qemu-arg=${word})
        endforeach()
      else()
        set(option ${QV_BOOT_TABLE_OPTIONS})
        list(FILTER option INCLUDE REGEX "^${key}:")
        if(NOT option)
          message(FATAL_ERROR "${where}: no such key: ${key}")
        endif()
        string(REGEX REPLACE "^.*:" "" arity "${option}")
        list(LENGTH leading n)
        if(has_value)
          math(EXPR n "${n} + 1")
        endif()
        if(NOT n EQUAL arity)
          message(FATAL_ERROR "${where}: ${key} takes ${arity} values, not: ${line}")
        endif()
        list(APPEND args --${key} ${leading})
        if(has_value)
          list(APPEND args "${value}")
        endif()
      endif()
    endwhile()

    # The hypervisor's log on COM1 unless the test says otherwise.
    if(NOT image AND NOT cmdline_given)
      list(PREPEND args --cmdline "serial=0x3F8")
    endif()
    if(loader STREQUAL "bochs")
      list(PREPEND labels bochs)
      list(REMOVE_DUPLICATES labels)
    endif()
    set(options)
    foreach(option image loader timeout)
      if(NOT "${${option}}" STREQUAL "")
        string(TOUPPER ${option} keyword)
        list(APPEND options ${keyword} ${${option}})
      endif()
    endforeach()
    qv_boot_test(${name} ${options} LABELS ${labels} ARGS ${args})
    if(NOT image)
      set(image quorvane.elf)
    endif()
    if(needs)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "qv_image_${image};${needs}")
    endif()
    if(provides)
      set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${provides})
    endif()
    if(run_serial)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL ${run_serial})
    endif()
    if(cost)
      set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()
