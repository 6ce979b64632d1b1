// The embedded controller through its data and command/status ports. Every
// wait is bounded (about 40 ms) and every transaction is tried five times,
// so a dead controller costs time but never stops the CPU.
#include "platform/ec.h"

#include "kernel/delay.h"
#include "kernel/hw.h"
#include "platform/acpica_env/acpica.h"

namespace {

// Talks to the controller by polling its status port, one byte per transaction. Parsing _CRS
// stores the ports and the kit handle in the shared `state`, then installs the space handler. From
// then on the kit calls that handler, which splits an access into bytes and passes them to the
// read and write functions. Query dispatch takes pending query numbers from the controller and
// evaluates the matching methods on the stored handle. Reads and writes do not look at `present`;
// before a parse they go to the default ports.
struct EcState {
    void* controller;
    u8 dataPort;
    u8 commandPort;
    u8 present;
};
EcState state{nullptr, kEcDefaultDataPort, kEcDefaultCommandPort, 0};

// The kit calls these through its own types.
constexpr acpi_adr_space_handler kHandler = acpiEcSpaceHandler;
constexpr acpi_adr_space_setup kSetup = acpiEcRegionSetup;

// The status is tested before the first delay, so a ready controller costs a single port read.
bool waitStatus(u8 bit, bool set) {
    for (u32 i = 0; i < kEcWaitPolls; ++i) {
        if (((hwIn8(state.commandPort) & bit) != 0) == set) return true;
        delayUs(kEcWaitStepUs);
    }
    return false;
}
bool inputEmpty() { return waitStatus(kEcStatusIbf, false); }
bool outputFull() { return waitStatus(kEcStatusObf, true); }

// The second wait lets the caller write the next byte to the data port at once.
bool command(u8 code) {
    if (!inputEmpty()) return false;
    hwOut8(state.commandPort, code);
    return inputEmpty();
}

// On failure `value` is left as it was, and the whole sequence has to start again from the command
// byte.
bool readOnce(u8 address, u8* value) {
    if (!command(kEcCommandRead)) return false;
    hwOut8(state.dataPort, address);
    if (!inputEmpty() || !outputFull()) return false;
    *value = hwIn8(state.dataPort);
    return true;
}

// There is no wait after the last byte: the next command begins by waiting for the input buffer to
// drain. True therefore means handed over, not yet consumed.
bool writeOnce(u8 address, u8 value) {
    if (!command(kEcCommandWrite)) return false;
    hwOut8(state.dataPort, address);
    if (!inputEmpty()) return false;
    hwOut8(state.dataPort, value);
    return true;
}

// On success the query number is still in the data port, and the caller must read it.
bool queryOnce() { return command(kEcCommandQuery) && outputFull(); }

// The low bytes of the first two I/O port descriptors; the walk never reads
// past the buffer.
void portsFromCrs(const u8* crs, u32 length) {
    u32 found = 0;
    u32 at = 0;
    while (at < length && found < 2) {
        const u8 tag = crs[at];
        if (tag == kEcTagEnd) return;
        u32 size = 0;
        if ((tag & kEcTagLarge) != 0) {
            // A large descriptor has a three-byte header, which must be present before its length
            // bytes are read.
            if (length - at < 3) return;
            size = 3u + (static_cast<u32>(crs[at + 1]) | static_cast<u32>(crs[at + 2]) << 8);
        } else {
            // A small tag carries its length in the low three bits: 0x47 gives 7 + 1 = 8 bytes.
            size = (tag & 7u) + 1u;
        }
        // This check also covers the read at offset 2 below, since an I/O port descriptor is 8
        // bytes long.
        if (size > length - at) return;
        if (tag == kEcTagIoPort) {
            const u8 port = crs[at + 2];
            if (found == 0) state.dataPort = port;
            else state.commandPort = port;
            ++found;
        }
        at += size;
    }
}

}  // namespace

u32 acpiEcParseCrs(void* controller) {
    // One controller drives the space: a second one would make the handler's
    // installation fail and end the namespace walk.
    if (state.present != 0) return AE_OK;
    // The kit allocates the result, so each path after the call has to free it.
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(controller, const_cast<char*>("_CRS"), nullptr, &out);
    if (ACPI_FAILURE(status)) {
        if (out.pointer != nullptr) acpi_os_free(out.pointer);
        return status;
    }
    const acpi_object* result = static_cast<const acpi_object*>(out.pointer);
    if (result != nullptr && result->type == ACPI_TYPE_BUFFER && result->buffer.pointer != nullptr)
        portsFromCrs(result->buffer.pointer, result->buffer.length);
    if (out.pointer != nullptr) acpi_os_free(out.pointer);

    state.controller = controller;
    state.present = 1;
    // Installed at the namespace root, the handler serves EmbeddedControl regions of the devices
    // below it.
    acpi_handle root = nullptr;
    status = acpi_get_handle(nullptr, const_cast<char*>("\\"), &root);
    if (ACPI_FAILURE(status)) return status;
    return acpi_install_address_space_handler(root, ACPI_ADR_SPACE_EC, kHandler, kSetup, nullptr);
}

u8 acpiEcCommandPort() { return state.present != 0 ? state.commandPort : 0; }
u8 acpiEcDataPort() { return state.present != 0 ? state.dataPort : 0; }
bool acpiEcPresent() { return state.present != 0; }

// An input buffer that never drains fails the first wait of each attempt, so the call gives up
// after about 200 ms.
u32 acpiEcRead(u8 address, u8* value) {
    for (u32 attempt = 0; attempt < kEcAttempts; ++attempt)
        if (readOnce(address, value)) return kEcOk;
    return kEcTime;
}

u32 acpiEcWrite(u8 address, u8 value) {
    for (u32 attempt = 0; attempt < kEcAttempts; ++attempt)
        if (writeOnce(address, value)) return kEcOk;
    return kEcTime;
}

u32 acpiEcSpaceHandler(u32 function, u64 address, u32 bitWidth, u64* value, void*, void*) {
    if ((function != ACPI_READ && function != ACPI_WRITE) || address > kEcMaxAddress || bitWidth > kEcMaxBitWidth ||
        value == nullptr)
        return AE_BAD_PARAMETER;
    // Cleared first because the bytes are ORed in, lowest first: a 16-bit read at 0x10 puts byte
    // 0x11 in bits 8-15.
    if (function == ACPI_READ) *value = 0;
    const u32 bytes = bitWidth / 8;
    for (u32 i = 0; i < bytes; ++i) {
        // The controller's address space is 256 bytes and wraps.
        const u8 at = static_cast<u8>(address + i);
        u32 status = kEcOk;
        if (function == ACPI_READ) {
            u8 byte = 0;
            status = acpiEcRead(at, &byte);
            if (status == kEcOk) *value |= static_cast<u64>(byte) << (8 * i);
        } else {
            status = acpiEcWrite(at, static_cast<u8>(*value >> (8 * i)));
        }
        // Bytes already transferred stay transferred when a later one times out.
        if (status != kEcOk) return status;
    }
    return AE_OK;
}

u32 acpiEcRegionSetup(void*, u32 function, void* handlerContext, void** regionContext) {
    if (regionContext != nullptr) *regionContext = function == ACPI_REGION_DEACTIVATE ? nullptr : handlerContext;
    return AE_OK;
}

u32 acpiEcQueryDispatch() {
    if (state.present == 0 || (hwIn8(state.commandPort) & kEcStatusSciEvt) == 0) return kEcOk;
    constexpr char kHex[] = "0123456789ABCDEF";
    // The bound ends the loop even if the controller never answers with 0.
    for (u32 n = 0; n < kEcMaxQueries; ++n) {
        bool issued = false;
        for (u32 attempt = 0; attempt < kEcAttempts && !issued; ++attempt) issued = queryOnce();
        if (!issued) return kEcOk;
        const u8 query = hwIn8(state.dataPort);
        if (query == 0) return kEcOk;
        // Query 0x1D evaluates _Q1D; the digits must be upper case to match ACPI names.
        char method[5] = {'_', 'Q', kHex[query >> 4], kHex[query & 0xF], 0};
        const acpi_status status = acpi_evaluate_object(state.controller, method, nullptr, nullptr);
        if (ACPI_FAILURE(status)) return status;
    }
    return kEcOk;
}

void acpiEcReset() { state = EcState{nullptr, kEcDefaultDataPort, kEcDefaultCommandPort, 0}; }
