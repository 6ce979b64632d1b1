# The tree's C and C++ files against the .clang-format at its root
# (clang-format from Debian, installed by tools/setup.sh): `format-check`
# names the files that differ, `format` rewrites them. The same check runs as
# the ctest format.tree.
find_program(QV_CLANG_FORMAT NAMES clang-format-14 clang-format REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
# Left out: an assembly macro file named .h and the check's own fixtures.
set(QV_FORMAT_COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_format.py
    --root ${CMAKE_SOURCE_DIR} --clang-format ${QV_CLANG_FORMAT}
    --skip tests/guests/kernel_image_header.h --skip tests/format/fixtures)
add_custom_target(format-check COMMAND ${QV_FORMAT_COMMAND} USES_TERMINAL VERBATIM)
add_custom_target(format COMMAND ${QV_FORMAT_COMMAND} --fix USES_TERMINAL VERBATIM)
