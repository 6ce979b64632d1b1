// The one network card the Ethernet log drives by polling, as the protocol
// layer sees it: send one frame, take one received frame, the card's MAC
// address and its link. Start-up opens the card once (ethLogInitDevice).
#pragma once

#include "kernel/cmdline.h"
#include "kernel/types.h"
#include "netlog/eth_card.h"
#include "netlog/net_frames.h"

// Results of netCardSend.
constexpr u32 kNetSendOk = 0;
constexpr u32 kNetSendNoCard = 1;   // no card open
constexpr u32 kNetSendTooLong = 2;  // above kNetFrameMax or above the driver's buffer
constexpr u32 kNetSendTimeout = 3;  // the card did not take or finish the frame in time

// Puts one frame on the wire; the wait for the card is bounded, so a card
// that stopped answering costs the caller at most a few milliseconds (the
// RTL8139's transmit slot: two seconds) and a timeout result.
u32 netCardSend(const void* frame, u32 length);
// Takes one received frame into buffer; its length, 0 when none is waiting.
// Frames longer than capacity are dropped by the driver.
u32 netCardReceive(void* buffer, u32 capacity);
// The card's MAC address; false (and zeros) when no card is open.
bool netCardMac(u8 mac[kNetMacBytes]);
bool netCardLinkUp();
// Sends that ended in kNetSendTimeout since the card was opened.
u32 netCardSendTimeouts();

// Checks the card at the settings' PCI address, picks its driver, takes the
// card from the operating systems, prepares the bridges above it, lays out
// the DMA area and opens the card; the MAC address goes to settings->mac.
bool ethLogInitDevice(EthLogSettings* settings);

// The Ethernet log's card opener: ethLogInitDevice, then the card's
// operations as the log's stack calls them.
bool netCardOpenForLog(EthLogSettings* settings, EthCard* card);
