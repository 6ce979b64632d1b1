// The AMD-V permission maps.
#include "vmm/svm_intercepts.h"

void svmMsrpmSet(u8* map, u32 msr, bool read, bool write) {
    u32 offset = 0;
    if (msr <= 0x1FFF) offset = 0;
    else if (msr >= 0xC0000000 && msr <= 0xC0001FFF) offset = 0x800;
    else if (msr >= 0xC0010000 && msr <= 0xC0011FFF) offset = 0x1000;
    else return;
    const u32 index = (msr & 0x1FFF) * 2;
    u8& byte = map[offset + index / 8];
    const u8 readBit = static_cast<u8>(1u << (index % 8));
    const u8 writeBit = static_cast<u8>(2u << (index % 8));
    byte = static_cast<u8>((byte & ~(readBit | writeBit)) | (read ? readBit : 0) | (write ? writeBit : 0));
}
