/* The screen behind the EFI boot stage's graphics output protocol: one
 * mode, the loader's framebuffer of 32-bit pixels (blue, green, red,
 * reserved), the layout a blit pixel has. Freestanding C without pointers
 * in its layouts, built into the stage (x86-64) and into the host tests
 * (32-bit); addresses are the OS's own (identity-mapped while the stage
 * runs), so the same code writes a real screen and a test's buffer. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define GOP_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define GOP_ASSERT(c, m) _Static_assert(c, m)
#endif

#define GOP_SUCCESS 0ull
#define GOP_INVALID_PARAMETER (0x8000000000000000ull | 2u)
#define GOP_UNSUPPORTED (0x8000000000000000ull | 3u)

#define GOP_PIXEL_BGR_RESERVED 1u /* PixelBlueGreenRedReserved8BitPerColor */
#define GOP_BYTES_PER_PIXEL 4u

/* The blit operations. */
enum {
    kGopBltVideoFill = 0,
    kGopBltVideoToBuffer = 1,
    kGopBltBufferToVideo = 2,
    kGopBltVideoToVideo = 3,
};

/* EFI_GRAPHICS_OUTPUT_MODE_INFORMATION. */
struct __attribute__((packed)) gop_mode_info {
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint32_t red_mask, green_mask, blue_mask, reserved_mask;
    uint32_t pixels_per_line;
};
GOP_ASSERT(sizeof(struct gop_mode_info) == 36, "the mode information is 36 bytes");

struct gop_screen {
    uint64_t base; /* 0: no screen */
    uint32_t width, height, pixels_per_line;
};

/* Whether [address, address + size) is memory of the OS that a caller may
 * hand in (the stage's view of the OS's own ranges). */
typedef int (*gop_memory_check)(uint64_t address, uint64_t size);

/* The screen of the parameter block's framebuffer; no screen (base 0) when
 * it gives none or one whose lines are shorter than its width. */
void gop_screen_init(struct gop_screen* screen, uint64_t base, uint32_t width, uint32_t height,
                     uint32_t pixels_per_line);
/* Whether the OS reaches its framebuffer: the first pixel keeps what is
 * written to it (and gets its value back). A screen the OS does not own
 * drops the writes. */
int gop_screen_answers(const struct gop_screen* screen);
/* Bytes the framebuffer spans. */
uint64_t gop_frame_size(const struct gop_screen* screen);
/* QueryMode: the only mode is 0. */
uint64_t gop_query_mode(const struct gop_screen* screen, uint32_t mode, struct gop_mode_info* info);
/* SetMode: mode 0 clears the screen to black. */
uint64_t gop_set_mode(const struct gop_screen* screen, uint32_t mode);
/* Blt with the UEFI arguments (delta 0: the buffer's rows are width pixels).
 * Every rectangle must lie inside the screen and the blit buffer's rows
 * inside the caller's memory; nothing is touched otherwise. */
uint64_t gop_blt(const struct gop_screen* screen, gop_memory_check check, uint64_t buffer, uint32_t operation,
                 uint64_t source_x, uint64_t source_y, uint64_t dest_x, uint64_t dest_y, uint64_t width,
                 uint64_t height, uint64_t delta);

#ifdef __cplusplus
}
#endif
