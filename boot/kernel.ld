/* The hypervisor image: one 32-bit ELF loaded at 16 MB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(bootEntry)

SECTIONS
{
    . = 0x1000000;
    kernelImageStart = .;

    .text : {
        KEEP(*(.multiboot))
        *(.text.boot)
        *(.text .text.*)
    }

    .rodata : ALIGN(16) {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        hwFixupStart = .;
        KEEP(*(.hwfixup))
        hwFixupEnd = .;
        . = ALIGN(4);
        initArrayStart = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        initArrayEnd = .;
    }

    .data : ALIGN(16) {
        *(.data .data.*)
    }
    kernelImageDataEnd = .;

    /* Uninitialised data: the 64 KB boot stack first, then the heap's fixed
       first region directly above its top. */
    .bss (NOLOAD) : ALIGN(4096) {
        bssStart = .;
        bootStackBottom = .;
        . += 0x10000;
        bootStackTop = .;
        heapBootArea = .;
        . += 0x40000;
        heapBootAreaEnd = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        bssEnd = .;
    }
    kernelImageEnd = .;

    /DISCARD/ : {
        *(.comment)
        *(.note*)
        *(.eh_frame*)
        *(.fini_array*)
    }
}
