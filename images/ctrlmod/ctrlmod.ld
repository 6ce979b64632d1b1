/* A control module body: code then data, one flat position-independent
 * block; the packer puts the header in front of it. */
OUTPUT_FORMAT(binary)
SECTIONS
{
    . = 0;
    .text : { *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
