# The two virtual BIOS images: each 64 KB body is assembled (GNU as,
# .code16) and linked flat at offset 0, given its SHA-256 digest by
# images/vbios/pack.py, and embedded (images/vbios/images.S) into the
# hypervisor image and the host test library.
set(QV_VBIOS_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${QV_VBIOS_DIR})
set(QV_VBIOS_SRC ${CMAKE_SOURCE_DIR}/images/vbios)

set(QV_VBIOS_IMAGES)
foreach(segment f000 e000)
  set(obj ${QV_VBIOS_DIR}/vbios_${segment}.o)
  set(body ${QV_VBIOS_DIR}/vbios_${segment}.bin)
  set(image ${QV_VBIOS_DIR}/vbios_${segment}.img)
  add_custom_command(
    OUTPUT ${image} ${body}
    COMMAND ${CMAKE_C_COMPILER} -m32 -c -I${CMAKE_SOURCE_DIR} ${QV_VBIOS_SRC}/${segment}.S -o ${obj}
    COMMAND ld -m elf_i386 -Ttext=0 --oformat=binary ${obj} -o ${body}
    COMMAND python3 ${QV_VBIOS_SRC}/pack.py ${body} ${image}
    DEPENDS ${QV_VBIOS_SRC}/${segment}.S ${QV_VBIOS_SRC}/vbios_layout.h ${QV_VBIOS_SRC}/pack.py
    COMMENT "virtual BIOS image, segment ${segment}"
    VERBATIM)
  list(APPEND QV_VBIOS_IMAGES ${image})
endforeach()
add_custom_target(qv_vbios_images_built DEPENDS ${QV_VBIOS_IMAGES})

add_library(qv_vbios_images OBJECT ${QV_VBIOS_SRC}/images.S)
target_include_directories(qv_vbios_images PRIVATE ${QV_VBIOS_DIR})
set_source_files_properties(${QV_VBIOS_SRC}/images.S PROPERTIES OBJECT_DEPENDS "${QV_VBIOS_IMAGES}")
add_dependencies(qv_vbios_images qv_vbios_images_built)
