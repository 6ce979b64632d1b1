/* The graphics output protocol's screen: QueryMode, SetMode and Blt on the
 * loader's framebuffer. The arguments come from the application, so every
 * coordinate and size is checked in 64 bits before a pixel is touched. */
#include "gop.h"

/* Upper limit for gop_blt's test of the operation. The transfer loop at its end treats whatever is
   not a fill, a screen copy or a read into the buffer as a write to the screen, so a higher
   operation must be turned away first. */
#define GOP_MAX_OPERATION kGopBltVideoToVideo

/* Checks nothing itself: x and y must already be known to lie on the screen. Rows are
   pixels_per_line apart, not width, so with 1024 pixels per line, x = 3 and y = 2 give the pixel
   2051 places after base. */
static volatile uint32_t* screen_pixel(const struct gop_screen* screen, uint64_t x, uint64_t y) {
    const uint64_t at = screen->base + (y * screen->pixels_per_line + x) * GOP_BYTES_PER_PIXEL;
    return (volatile uint32_t*)(uintptr_t)at;
}
static uint32_t* buffer_pixel(uint64_t row, uint64_t x) {
    return (uint32_t*)(uintptr_t)(row + x * GOP_BYTES_PER_PIXEL);
}

void gop_screen_init(struct gop_screen* screen, uint64_t base, uint32_t width, uint32_t height,
                     uint32_t pixels_per_line) {
    /* A zero base marks a screen that cannot be used. It is set before the checks, so an early
       return leaves that state and not stale fields. */
    screen->base = 0;
    screen->width = screen->height = screen->pixels_per_line = 0;
    /* A line may be longer than the visible width, but a shorter one would make neighbouring rows
       share pixels. */
    if (base == 0 || width == 0 || height == 0 || pixels_per_line < width) return;
    if (base + (uint64_t)pixels_per_line * height * GOP_BYTES_PER_PIXEL < base) return;
    screen->base = base;
    screen->width = width;
    screen->height = height;
    screen->pixels_per_line = pixels_per_line;
}

/* Writes two patterns to the first pixel and reads each back. Their low 24 bits are complements,
   so each of those bits is tried as 0 and as 1, and memory that returns a constant value fails at
   least one probe. */
int gop_screen_answers(const struct gop_screen* screen) {
    static const uint32_t kProbes[] = {0x00A5C3E1u, 0x005A3C1Eu};
    if (screen->base == 0) return 0;
    volatile uint32_t* first = screen_pixel(screen, 0, 0);
    const uint32_t kept = *first;
    int answers = 1;
    for (uint32_t i = 0; i < sizeof(kProbes) / sizeof(kProbes[0]); ++i) {
        *first = kProbes[i];
        /* The loop goes on after a mismatch, so control still reaches the line that puts the old
           pixel back. */
        if (*first != kProbes[i]) answers = 0;
    }
    *first = kept;
    return answers;
}

/* Counts the unseen pixels at the end of each line too, and gives 0 for a screen that
   gop_screen_init refused. */
uint64_t gop_frame_size(const struct gop_screen* screen) {
    return (uint64_t)screen->pixels_per_line * screen->height * GOP_BYTES_PER_PIXEL;
}

uint64_t gop_query_mode(const struct gop_screen* screen, uint32_t mode, struct gop_mode_info* info) {
    if (screen->base == 0 || mode != 0 || info == 0) return GOP_INVALID_PARAMETER;
    info->version = 0;
    info->width = screen->width;
    info->height = screen->height;
    info->pixel_format = GOP_PIXEL_BGR_RESERVED;
    /* The masks matter only for a bit-mask pixel format, which this is not. */
    info->red_mask = info->green_mask = info->blue_mask = info->reserved_mask = 0;
    info->pixels_per_line = screen->pixels_per_line;
    return GOP_SUCCESS;
}

uint64_t gop_set_mode(const struct gop_screen* screen, uint32_t mode) {
    if (screen->base == 0 || mode != 0) return GOP_UNSUPPORTED;
    /* Setting the mode only blanks the picture; pixels beyond the visible width keep their
       contents. */
    for (uint64_t y = 0; y < screen->height; ++y)
        for (uint64_t x = 0; x < screen->width; ++x) *screen_pixel(screen, x, y) = 0;
    return GOP_SUCCESS;
}

/* Whether the rectangle lies inside the screen; it then bounds width and
 * height by the screen's. */
static int inside_screen(const struct gop_screen* screen, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    /* Each subtraction runs only after its coordinate passed the comparison, so it cannot wrap,
       while x + width could. On a screen 800 wide, x = 790 with width 20 fails because only 10
       columns remain. */
    return x <= screen->width && width <= screen->width - x && y <= screen->height && height <= screen->height - y;
}

/* The address of the blit buffer's row y at column x, once the whole
 * rectangle (height rows of width pixels, delta bytes apart) is known to lie
 * in the caller's memory; 0 otherwise. */
static uint64_t buffer_rows(gop_memory_check check, uint64_t buffer, uint64_t x, uint64_t y, uint64_t width,
                            uint64_t height, uint64_t delta) {
    uint64_t row_offset = 0, first = 0, last_row = 0, span = 0, end = 0;
    if (__builtin_mul_overflow(y, delta, &row_offset) || __builtin_add_overflow(buffer, row_offset, &first) ||
        __builtin_add_overflow(first, x * GOP_BYTES_PER_PIXEL, &first))
        return 0;
    /* The last row needs only its own pixels, not a full delta: 3 rows of 40 bytes with delta 100
       span 2 * 100 + 40 = 240 bytes. The height must not be zero here, which gop_blt ensures. */
    if (__builtin_mul_overflow(height - 1, delta, &last_row) ||
        __builtin_add_overflow(last_row, width * GOP_BYTES_PER_PIXEL, &span) ||
        __builtin_add_overflow(first, span, &end))
        return 0;
    /* The check covers the whole span, including the gaps between rows. A zero address is refused
       because 0 is the failure result. */
    if (first == 0 || !check(first, span)) return 0;
    return first;
}

static void copy_on_screen(const struct gop_screen* screen, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy,
                           uint64_t width, uint64_t height) {
    /* Overlapping rectangles: walk away from the side being written. */
    const int up = dy > sy, left = dy == sy && dx > sx;
    for (uint64_t r = 0; r < height; ++r) {
        /* Moving down by one row with three rows copies 2, 1, 0; the other order would overwrite
           row 1 before it was read. */
        const uint64_t row = up ? height - 1 - r : r;
        for (uint64_t c = 0; c < width; ++c) {
            /* Column order matters only when source and target are the same rows, since otherwise
               a single row's source and target share no pixels. */
            const uint64_t col = left ? width - 1 - c : c;
            *screen_pixel(screen, dx + col, dy + row) = *screen_pixel(screen, sx + col, sy + row);
        }
    }
}

uint64_t gop_blt(const struct gop_screen* screen, gop_memory_check check, uint64_t buffer, uint32_t operation,
                 uint64_t source_x, uint64_t source_y, uint64_t dest_x, uint64_t dest_y, uint64_t width,
                 uint64_t height, uint64_t delta) {
    if (screen->base == 0 || operation > GOP_MAX_OPERATION || width == 0 || height == 0) return GOP_INVALID_PARAMETER;
    const int reads_screen = operation == kGopBltVideoToBuffer || operation == kGopBltVideoToVideo;
    /* Each accepted operation reads or writes the screen, so at least one of the two rectangle
       checks below always bounds width and height. */
    const int writes_screen = operation != kGopBltVideoToBuffer;
    if (reads_screen && !inside_screen(screen, source_x, source_y, width, height)) return GOP_INVALID_PARAMETER;
    if (writes_screen && !inside_screen(screen, dest_x, dest_y, width, height)) return GOP_INVALID_PARAMETER;
    /* Both sizes are now those of a screen rectangle. */
    const uint64_t row_bytes = width * GOP_BYTES_PER_PIXEL;
    /* Zero stands for rows packed without gaps. */
    if (delta == 0) delta = row_bytes;
    if (delta < row_bytes) return GOP_INVALID_PARAMETER;

    if (operation == kGopBltVideoToVideo) {
        copy_on_screen(screen, source_x, source_y, dest_x, dest_y, width, height);
        return GOP_SUCCESS;
    }
    if (operation == kGopBltVideoFill) {
        /* A fill reads a single pixel from the buffer, so only that much is checked. */
        if (buffer == 0 || !check(buffer, GOP_BYTES_PER_PIXEL)) return GOP_INVALID_PARAMETER;
        const uint32_t colour = *buffer_pixel(buffer, 0);
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x) *screen_pixel(screen, dest_x + x, dest_y + y) = colour;
        return GOP_SUCCESS;
    }
    const int to_buffer = operation == kGopBltVideoToBuffer;
    /* The buffer's own rectangle starts at the destination when it is written and at the source
       when it is read; the other pair of coordinates belongs to the screen. */
    const uint64_t first = to_buffer ? buffer_rows(check, buffer, dest_x, dest_y, width, height, delta)
                                     : buffer_rows(check, buffer, source_x, source_y, width, height, delta);
    if (first == 0) return GOP_INVALID_PARAMETER;
    for (uint64_t y = 0; y < height; ++y) {
        /* This cannot wrap, because buffer_rows has already computed the end of the last row
           without overflow. */
        const uint64_t row = first + y * delta;
        for (uint64_t x = 0; x < width; ++x) {
            if (to_buffer) *buffer_pixel(row, x) = *screen_pixel(screen, source_x + x, source_y + y);
            else *screen_pixel(screen, dest_x + x, dest_y + y) = *buffer_pixel(row, x);
        }
    }
    return GOP_SUCCESS;
}
