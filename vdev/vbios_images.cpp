/*
 * Hands out pointers to the two linked-in BIOS images by real-mode segment; for a segment other
 * than 0xF000 or 0xE000 both outputs stay untouched.
 */
#include "vdev/vbios_images.h"

extern "C" {
extern const u8 vbiosImageF000[];
extern const u8 vbiosImageE000[];
extern const u32 vbiosImageF000Size;
extern const u32 vbiosImageE000Size;
}

bool vbiosEmbeddedImage(u32 segment, const u8** image, u32* size) {
    if (segment == 0xF000) {
        *image = vbiosImageF000;
        *size = vbiosImageF000Size;
        return true;
    }
    if (segment == 0xE000) {
        *image = vbiosImageE000;
        *size = vbiosImageE000Size;
        return true;
    }
    return false;
}
