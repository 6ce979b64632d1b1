// The ACPI embedded controller: its two ports from _CRS, the byte read and
// write transactions, the address-space handler the ACPI kit calls for
// EmbeddedControl regions, and the dispatch of pending queries to _Qxx.
// The SCI is not serviced: queries are polled before battery and AC
// evaluations. One CPU at a time evaluates methods, so there is no lock.
#pragma once

#include "kernel/types.h"

constexpr u8 kEcDefaultDataPort = 0x62;
constexpr u8 kEcDefaultCommandPort = 0x66;

// Status register bits.
constexpr u8 kEcStatusObf = 1u << 0;     // output buffer full
constexpr u8 kEcStatusIbf = 1u << 1;     // input buffer full
constexpr u8 kEcStatusSciEvt = 1u << 5;  // a query is pending

constexpr u8 kEcCommandRead = 0x80;
constexpr u8 kEcCommandWrite = 0x81;
constexpr u8 kEcCommandQuery = 0x84;

constexpr u32 kEcWaitPolls = 8000;  // x 5 us: about 40 ms
constexpr u32 kEcWaitStepUs = 5;
constexpr u32 kEcAttempts = 5;
constexpr u32 kEcMaxQueries = 1000;
constexpr u32 kEcAddressSpace = 3;  // the kit's EmbeddedControl space id
constexpr u32 kEcMaxAddress = 0xFF;
constexpr u32 kEcMaxBitWidth = 64;  // the handler's value is one 64-bit integer

// _CRS small and large descriptor tags.
constexpr u8 kEcTagLarge = 0x80;
constexpr u8 kEcTagIoPort = 0x47;
constexpr u8 kEcTagEnd = 0x79;
constexpr u32 kEcIoPortDescriptorSize = 8;

// Kit statuses returned here.
constexpr u32 kEcOk = 0;
constexpr u32 kEcTime = 17;  // AE_TIME

// The namespace walk hands over the PNP0C09 device (a kit handle); the
// first one found is the controller.
u32 acpiEcParseCrs(void* controller);
// The ports in use; 0 without a controller.
u8 acpiEcCommandPort();
u8 acpiEcDataPort();
bool acpiEcPresent();
u32 acpiEcQueryDispatch();
// The address-space handler and its set-up routine, in the kit's types.
u32 acpiEcSpaceHandler(u32 function, u64 address, u32 bitWidth, u64* value, void* handlerContext, void* regionContext);
u32 acpiEcRegionSetup(void* region, u32 function, void* handlerContext, void** regionContext);
u32 acpiEcRead(u8 address, u8* value);
u32 acpiEcWrite(u8 address, u8 value);

// Host tests: no controller, the default ports.
void acpiEcReset();
