# The EFI boot stage: an x86-64 PE32+ EFI application compiled by clang for
# the UEFI target and linked by lld-link, given its SHA-256 digest by
# images/efistage/pack.py, and embedded (images/efistage/images.S) into the
# hypervisor image and the host test library.
find_program(QV_CLANG clang REQUIRED)
find_program(QV_LLD_LINK lld-link REQUIRED)
set(QV_EFISTAGE_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${QV_EFISTAGE_DIR})
set(QV_EFISTAGE_SRC ${CMAKE_SOURCE_DIR}/images/efistage)
set(QV_EFISTAGE_PE ${QV_EFISTAGE_DIR}/efistage.efi)
set(QV_EFISTAGE_IMAGE ${QV_EFISTAGE_DIR}/efistage.img)

set(QV_EFISTAGE_CFLAGS --target=x86_64-unknown-windows -ffreestanding -fno-builtin -fno-stack-protector
    -mno-red-zone -mgeneral-regs-only -O2 -Wall -Wextra -Werror -I${QV_EFISTAGE_SRC})
add_custom_command(
  OUTPUT ${QV_EFISTAGE_IMAGE} ${QV_EFISTAGE_PE}
  COMMAND ${QV_CLANG} ${QV_EFISTAGE_CFLAGS} -c ${QV_EFISTAGE_SRC}/stage.c -o ${QV_EFISTAGE_DIR}/efistage.obj
  COMMAND ${QV_CLANG} ${QV_EFISTAGE_CFLAGS} -c ${QV_EFISTAGE_SRC}/gop.c -o ${QV_EFISTAGE_DIR}/efistage_gop.obj
  COMMAND ${QV_LLD_LINK} /subsystem:efi_application /entry:efi_stage_main /nodefaultlib /fixed:no
          /out:${QV_EFISTAGE_PE} ${QV_EFISTAGE_DIR}/efistage.obj ${QV_EFISTAGE_DIR}/efistage_gop.obj
  COMMAND python3 ${QV_EFISTAGE_SRC}/pack.py ${QV_EFISTAGE_PE} ${QV_EFISTAGE_IMAGE}
  DEPENDS ${QV_EFISTAGE_SRC}/stage.c ${QV_EFISTAGE_SRC}/stage_params.h ${QV_EFISTAGE_SRC}/gop.c
          ${QV_EFISTAGE_SRC}/gop.h ${QV_EFISTAGE_SRC}/pack.py
  COMMENT "EFI boot stage"
  VERBATIM)
add_custom_target(qv_efistage_built DEPENDS ${QV_EFISTAGE_IMAGE})

add_library(qv_efistage_image OBJECT ${QV_EFISTAGE_SRC}/images.S)
target_include_directories(qv_efistage_image PRIVATE ${QV_EFISTAGE_DIR})
set_source_files_properties(${QV_EFISTAGE_SRC}/images.S PROPERTIES OBJECT_DEPENDS "${QV_EFISTAGE_IMAGE}")
add_dependencies(qv_efistage_image qv_efistage_built)
