# The two virtual BIOS images: each 64 KB body is assembled (GNU as,
# .code16) and linked flat at offset 0, given its SHA-256 digest by
# images/vbios/pack.py, and embedded (images/vbios/images.S) into the
# hypervisor image and the host test library.
set(QV_VBIOS_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${QV_VBIOS_DIR})
set(QV_VBIOS_SRC ${CMAKE_SOURCE_DIR}/images/vbios)

# The E000 image's 8x16 font comes from a console font of Debian's
# console-setup-linux package, fetched into the build tree at configure time
# and turned into 256 code page 437 glyphs by images/vbios/font.py; none of
# it is kept in the repository.
set(QV_VBIOS_FONT_PACKAGE console-setup-linux)
set(QV_VBIOS_FONT_PACKAGE_VERSION "" CACHE STRING "Debian version of console-setup-linux (empty: the suite's)")
set(QV_VBIOS_FONT_ROOT ${CMAKE_BINARY_DIR}/deps/consolefont)
set(QV_VBIOS_FONT_FILE ${QV_VBIOS_FONT_ROOT}/root/usr/share/consolefonts/FullGreek-VGA16.psf.gz)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-deb.sh ${QV_VBIOS_FONT_PACKAGE} ${QV_VBIOS_FONT_ROOT} ${QV_VBIOS_FONT_PACKAGE_VERSION}
  RESULT_VARIABLE qv_vbios_font_fetch)
if(NOT qv_vbios_font_fetch EQUAL 0 OR NOT EXISTS ${QV_VBIOS_FONT_FILE})
  message(FATAL_ERROR "could not fetch the console font ${QV_VBIOS_FONT_FILE} (tools/fetch-deb.sh ${QV_VBIOS_FONT_PACKAGE} ${QV_VBIOS_FONT_ROOT})")
endif()
set(QV_VBIOS_FONT ${QV_VBIOS_DIR}/vbios_font.bin)
add_custom_command(
  OUTPUT ${QV_VBIOS_FONT}
  COMMAND python3 ${QV_VBIOS_SRC}/font.py ${QV_VBIOS_FONT_FILE} ${QV_VBIOS_FONT}
  DEPENDS ${QV_VBIOS_SRC}/font.py ${QV_VBIOS_FONT_FILE}
  COMMENT "virtual BIOS 8x16 font"
  VERBATIM)

set(QV_VBIOS_IMAGES)
set(inputs_e000 ${QV_VBIOS_FONT})
foreach(segment f000 e000)
  set(obj ${QV_VBIOS_DIR}/vbios_${segment}.o)
  set(body ${QV_VBIOS_DIR}/vbios_${segment}.bin)
  set(image ${QV_VBIOS_DIR}/vbios_${segment}.img)
  add_custom_command(
    OUTPUT ${image} ${body}
    COMMAND ${CMAKE_C_COMPILER} -m32 -c -I${CMAKE_SOURCE_DIR} -I${QV_VBIOS_DIR} ${QV_VBIOS_SRC}/${segment}.S -o ${obj}
    COMMAND ld -m elf_i386 -Ttext=0 --oformat=binary ${obj} -o ${body}
    COMMAND python3 ${QV_VBIOS_SRC}/pack.py ${body} ${image}
    DEPENDS ${QV_VBIOS_SRC}/${segment}.S ${QV_VBIOS_SRC}/vbios_layout.h ${QV_VBIOS_SRC}/pack.py ${inputs_${segment}}
    COMMENT "virtual BIOS image, segment ${segment}"
    VERBATIM)
  list(APPEND QV_VBIOS_IMAGES ${image})
endforeach()
add_custom_target(qv_vbios_images_built DEPENDS ${QV_VBIOS_IMAGES})

add_library(qv_vbios_images OBJECT ${QV_VBIOS_SRC}/images.S)
target_include_directories(qv_vbios_images PRIVATE ${QV_VBIOS_DIR})
set_source_files_properties(${QV_VBIOS_SRC}/images.S PROPERTIES OBJECT_DEPENDS "${QV_VBIOS_IMAGES}")
add_dependencies(qv_vbios_images qv_vbios_images_built)
