# The two guest control modules: each body is its entry's assembly and the
# service library in freestanding C, both position-independent, linked as
# ELF (the build fails when any relocation is left in it), made a flat
# binary, given its header and digest by
# tools/ctrlmod_pack.py, and embedded (images/ctrlmod/images.S) into the
# hypervisor image and the host test library.
set(QV_CTRLMOD_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${QV_CTRLMOD_DIR})
set(QV_CTRLMOD_SRC ${CMAKE_SOURCE_DIR}/images/ctrlmod)

# Size-tuned: a body of at most 8176 bytes keeps each guest copy two pages.
set(QV_CTRLMOD_CFLAGS -ffreestanding -nostdlib -fPIC -fvisibility=hidden -Oz -fno-inline-small-functions
    -fno-builtin -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-jump-tables -fno-tree-loop-distribute-patterns
    -mno-sse -mno-mmx -mno-80387 -Wall -Wextra -Wshadow -Wconversion -Werror)
foreach(width 32 64)
  if(width STREQUAL "32")
    set(cc_arch -m32 -mpreferred-stack-boundary=2)
    set(ld_arch elf_i386)
    set(pack_flag)
  else()
    set(cc_arch -m64 -mno-red-zone)
    set(ld_arch elf_x86_64)
    set(pack_flag --64bit)
  endif()
  set(obj ${QV_CTRLMOD_DIR}/ctrlmod${width}.o)
  set(lib ${QV_CTRLMOD_DIR}/ctrlmod_lib${width}.o)
  set(elf ${QV_CTRLMOD_DIR}/ctrlmod${width}.elf)
  set(body ${QV_CTRLMOD_DIR}/ctrlmod${width}.bin)
  set(image ${QV_CTRLMOD_DIR}/ctrlmod${width}.img)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_C_COMPILER} ${cc_arch} -fPIC -c -I${CMAKE_SOURCE_DIR} ${QV_CTRLMOD_SRC}/ctrlmod${width}.S -o ${obj}
    COMMAND ${CMAKE_C_COMPILER} ${cc_arch} ${QV_CTRLMOD_CFLAGS} -DCTRLMOD_IMAGE -c -I${CMAKE_SOURCE_DIR} ${QV_CTRLMOD_SRC}/ctrlmod_lib.c -o ${lib}
    COMMAND ld -m ${ld_arch} --no-warn-rwx-segments -T ${QV_CTRLMOD_SRC}/ctrlmod.ld ${obj} ${lib} -o ${elf}
    COMMAND sh -c "readelf -r \"$1\" | grep -q 'There are no relocations' || { echo \"$1: relocations left\"; exit 1; }" check ${elf}
    COMMAND objcopy -O binary ${elf} ${body}
    COMMAND sh -c "test $(stat -c %s \"$1\") -le 8176 || { echo \"$1: larger than two guest pages\"; exit 1; }" check ${body}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/ctrlmod_pack.py ${body} ${image} --build 26202 ${pack_flag}
            --text1 "Quorvane guest control module" --text2 "${width}-bit build"
    DEPENDS ${QV_CTRLMOD_SRC}/ctrlmod${width}.S ${QV_CTRLMOD_SRC}/ctrlmod_abi.h ${QV_CTRLMOD_SRC}/ctrlmod.ld
            ${QV_CTRLMOD_SRC}/ctrlmod_lib.c ${QV_CTRLMOD_SRC}/ctrlmod_lib.h
            ${CMAKE_SOURCE_DIR}/tools/ctrlmod_pack.py
    COMMENT "control module, ${width}-bit build"
    VERBATIM)
endforeach()
add_custom_target(qv_ctrlmod_images_built DEPENDS ${QV_CTRLMOD_DIR}/ctrlmod32.img ${QV_CTRLMOD_DIR}/ctrlmod64.img)

add_library(qv_ctrlmod_images OBJECT ${QV_CTRLMOD_SRC}/images.S)
target_include_directories(qv_ctrlmod_images PRIVATE ${QV_CTRLMOD_DIR})
set_source_files_properties(${QV_CTRLMOD_SRC}/images.S PROPERTIES
  OBJECT_DEPENDS "${QV_CTRLMOD_DIR}/ctrlmod32.img;${QV_CTRLMOD_DIR}/ctrlmod64.img")
add_dependencies(qv_ctrlmod_images qv_ctrlmod_images_built)
