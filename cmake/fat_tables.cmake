# The FAT file system's character tables: code page 932 both ways and the
# Unicode simple upper-case mapping, written by tools/gen_fat_tables.py from
# the WINDOWS-31J charmap of Debian's locales package and the UnicodeData.txt
# of its unicode-data package (both installed by tools/setup.sh). Nothing of
# them is kept in the repository.
set(QV_FAT_CHARMAP /usr/share/i18n/charmaps/WINDOWS-31J.gz CACHE FILEPATH "code page 932 charmap (Debian locales)")
set(QV_UNICODE_DATA /usr/share/unicode/UnicodeData.txt CACHE FILEPATH "UnicodeData.txt (Debian unicode-data)")
foreach(input ${QV_FAT_CHARMAP} ${QV_UNICODE_DATA})
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "${input} is missing: run tools/setup.sh (packages locales and unicode-data)")
  endif()
endforeach()
set(QV_FAT_TABLES ${CMAKE_BINARY_DIR}/generated/storage/fat_tables.cpp)
add_custom_command(
  OUTPUT ${QV_FAT_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/storage
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/gen_fat_tables.py ${QV_FAT_CHARMAP} ${QV_UNICODE_DATA} ${QV_FAT_TABLES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_fat_tables.py ${QV_FAT_CHARMAP} ${QV_UNICODE_DATA}
  COMMENT "FAT code page 932 and upper-case tables"
  VERBATIM)
add_custom_target(qv_fat_tables DEPENDS ${QV_FAT_TABLES})
list(APPEND QV_PORTABLE_SOURCES ${QV_FAT_TABLES})
