// The network card as the Ethernet log drives it: the operations the card's
// driver gives once it opened the card, all called by polling, from the
// sink's poll only (start-up, or the log flush under the log lock).
#pragma once

#include "kernel/cmdline.h"
#include "kernel/types.h"
#include "netlog/net_frames.h"

struct EthCard {
    // Sends one frame of kNetFrameMin to kNetFrameMax bytes (destination MAC
    // first, no check sequence); the length sent, or 0 when the card did not
    // take it within a bounded wait.
    u32 (*send)(const u8* frame, u32 length);
    // Copies the next received frame (without its check sequence) into
    // buffer, at most capacity bytes; its length, or 0 when none is waiting.
    // Never waits; a frame longer than capacity is dropped by the driver.
    u32 (*receive)(u8* buffer, u32 capacity);
    // Whether the link is up; null when the card cannot tell (taken as up).
    bool (*linkUp)();
    // The card's MAC address.
    u8 mac[kNetMacBytes];
};

// Opens the card the settings name (bus, device, function; bit 1 of the
// mode flags asks for 10 Mbit/s) and fills card; false when there is no
// such card or it cannot be opened (the opener prints its own messages).
using EthCardOpener = bool (*)(EthLogSettings* settings, EthCard* card);
