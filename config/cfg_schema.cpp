// The built-in schema: which sections and keys a configuration file may hold
// and the registry type each value is stored with. Lookups are linear scans
// in table order.
#include "config/cfg.h"

#include "kernel/klib/klib.h"

namespace {

// Answers two questions about a configuration file: whether a section name is acceptable, and
// which registry type a key has and whether it belongs in a given section. Sections are matched
// against exact names or against a prefix plus a digit. Keys go through the kKeyPrefixes table
// first and then through the exact names in kKeys, and an entry counts as fitting when its section
// is a prefix of the one asked about. A key that is known but stands in the wrong section is still
// reported with a type, so a caller can tell a misplaced key from an unknown one. The tables are
// constant and the functions keep no state, so calls may come in any order.
struct CfgSchemaKey {
    // In kKeys this is the whole key name, compared with strcmp. In kKeyPrefixes it is only the
    // fixed leading part, and the text after it is judged separately.
    const char* key;
    // Matched as a prefix, so the trailing slash matters: "/PCI" covers both "/PCI" and "/PCI/4",
    // while "/PCI/" covers the numbered sections but not "/PCI" itself.
    const char* section;  // null: any section
    // One of the kCfgType constants; cfgLookupKeySchema hands it to the caller unchanged.
    u32 type;
};

// Indexed directly by the type number, so the order of the names has to follow the numbering of
// the kCfgType constants. A new type needs its name added at the matching position.
const char* const kTypeNames[] = {"unknown", "uint32", "uint64", "bytelist", "string"};

// These names must match in full. "/IRQ" and "/PCI" also have a numbered form, which is accepted
// through kNumberedSections and not through this list.
const char* const kFixedSections[] = {
    "/LOG",
    "/IRQ",
    "/PCI",
    "/VNET",
    "/IDE",
    "/TIMER",
    "/SYSTEM",
    "/TIME_SYNC",
    "/EVENTS",
    // The boot memory-map source and the start-up test modes.
    "/BIOS",
    "/TEST",
};

// A numbered section is a prefix followed directly by a decimal digit.
const char* const kNumberedSections[] = {
    "/OS/", "/IRQ/", "/PCI/", "/IO_RANGE/", "/SHM/", "/DRIVE/", "/XHCI/",
};

// A prefixed key continues with a hexadecimal digit.
const CfgSchemaKey kKeyPrefixes[] = {
    {"vnet_IP_address_", "/OS/", kCfgTypeString},
    {"vnet_subnet_mask_", "/OS/", kCfgTypeString},
    {"vnet_default_gateway_", "/OS/", kCfgTypeString},
    {"image_", "/OS/", kCfgTypeString},
    {"max_image_size_", "/OS/", kCfgTypeUint32},
    {"L2_cache_", "/OS/", kCfgTypeBytelist},
    {"L3_cache_", "/OS/", kCfgTypeBytelist},
    {"IRQ_", "/IRQ", kCfgTypeUint32},
    {"force_pin_", "/PCI", kCfgTypeUint32},
};

// A key may appear several times with different sections and even different types: "function" is a
// uint32 in /LOG and a byte list in /PCI/. The order matters for misplaced keys, because the first
// entry with the name supplies the type when no entry fits the section. A name that begins with an
// entry of kKeyPrefixes followed by a hexadecimal digit would not get its type from here, since
// the prefix table is searched first.
const CfgSchemaKey kKeys[] = {
    // /LOG
    {"serial", "/LOG", kCfgTypeUint32},
    {"serial_IO_port", "/LOG", kCfgTypeUint32},
    {"serial_memory_base", "/LOG", kCfgTypeUint32},
    {"serial_divisor", "/LOG", kCfgTypeUint32},
    {"serial_register_access", "/LOG", kCfgTypeUint32},
    {"serial_CR_in_LF", "/LOG", kCfgTypeUint32},
    {"host_port", "/LOG", kCfgTypeUint32},
    {"device", "/LOG", kCfgTypeUint32},
    {"bus", "/LOG", kCfgTypeUint32},
    {"function", "/LOG", kCfgTypeUint32},
    {"screen", "/LOG", kCfgTypeUint32},
    {"log_tboot_stat", "/LOG", kCfgTypeUint32},
    {"target_IP", "/LOG", kCfgTypeString},
    {"host_IP", "/LOG", kCfgTypeString},
    // /OS/
    {"CPUID_mode", "/OS/", kCfgTypeUint32},
    {"CPUID_mask", "/OS/", kCfgTypeUint32},
    {"boot_priority", "/OS/", kCfgTypeUint32},
    {"boot_signaled_by_OS", "/OS/", kCfgTypeUint32},
    {"cores", "/OS/", kCfgTypeUint32},
    {"cores_percent", "/OS/", kCfgTypeUint32},
    {"cores_remainder", "/OS/", kCfgTypeUint32},
    {"SMT", "/OS/", kCfgTypeUint32},
    {"debug", "/OS/", kCfgTypeUint32},
    {"virtualized", "/OS/", kCfgTypeUint32},
    {"virtual_8086_mode", "/OS/", kCfgTypeUint32},
    {"battery_support", "/OS/", kCfgTypeUint32},
    {"ramdisk_partition_number", "/OS/", kCfgTypeUint32},
    {"trace_partition_number", "/OS/", kCfgTypeUint32},
    {"memory_allocation_below_4G", "/OS/", kCfgTypeUint32},
    {"virtual_framebuffer_partition", "/OS/", kCfgTypeUint32},
    {"graphics_enable", "/OS/", kCfgTypeUint32},
    {"keyboard_enable", "/OS/", kCfgTypeUint32},
    {"MSI_base_index", "/OS/", kCfgTypeUint32},
    {"ACPI_MP", "/OS/", kCfgTypeUint32},
    {"mem_access_throttle", "/OS/", kCfgTypeUint32},
    {"GPU_frequency_limit", "/OS/", kCfgTypeUint32},
    {"TPM", "/OS/", kCfgTypeUint32},
    {"system_reset_on_INIT", "/OS/", kCfgTypeUint32},
    {"ACPI_S4", "/OS/", kCfgTypeUint32},
    {"ACPI_power_button", "/OS/", kCfgTypeUint32},
    {"ACPI_sleep_button", "/OS/", kCfgTypeUint32},
    {"timesync_system_permission", "/OS/", kCfgTypeUint32},
    {"IOMMU_disable", "/OS/", kCfgTypeUint32},
    {"tick_master", "/OS/", kCfgTypeUint32},
    {"tick_slave", "/OS/", kCfgTypeUint32},
    {"virtual_MMU", "/OS/", kCfgTypeUint32},
    {"restricted_IO", "/OS/", kCfgTypeUint32},
    {"memory_relocation", "/OS/", kCfgTypeUint32},
    {"HLT_exit", "/OS/", kCfgTypeUint32},
    {"MWAIT_exit", "/OS/", kCfgTypeUint32},
    {"real_CPU_name", "/OS/", kCfgTypeUint32},
    {"BIOS_execution_mode", "/OS/", kCfgTypeUint32},
    {"virtual_COM-to-log_port", "/OS/", kCfgTypeUint32},
    {"VNET", "/OS/", kCfgTypeUint32},
    {"video_BIOS_mode", "/OS/", kCfgTypeUint32},
    {"ACPI_SMBUS_device", "/OS/", kCfgTypeUint32},
    {"allow_WBINVD", "/OS/", kCfgTypeUint32},
    {"disable_WC", "/OS/", kCfgTypeUint32},
    {"allow_GPU_PM", "/OS/", kCfgTypeUint32},
    {"default_shutdown_action", "/OS/", kCfgTypeUint32},
    {"default_reboot_action", "/OS/", kCfgTypeUint32},
    {"nested_VT", "/OS/", kCfgTypeUint32},
    {"MMIO_throttle_slice", "/OS/", kCfgTypeUint32},
    {"bootline_address_offset", "/OS/", kCfgTypeUint32},
    {"start_address_offset", "/OS/", kCfgTypeUint32},
    {"graphics_resolution_X", "/OS/", kCfgTypeUint32},
    {"graphics_resolution_Y", "/OS/", kCfgTypeUint32},
    {"graphics_color_depth", "/OS/", kCfgTypeUint32},
    {"KITL_IRQ", "/OS/", kCfgTypeUint32},
    {"KITL_base_address", "/OS/", kCfgTypeUint32},
    {"debug_com_port", "/OS/", kCfgTypeUint32},
    {"image_location", "/OS/", kCfgTypeUint32},
    {"reboot_before_reset_count", "/OS/", kCfgTypeUint32},
    {"cache_segments_percent", "/OS/", kCfgTypeUint32},
    {"I2C_reset_fix", "/OS/", kCfgTypeUint32},
    {"memory_size", "/OS/", kCfgTypeUint64},
    {"CPU", "/OS/", kCfgTypeBytelist},
    {"NUMA_memory_node", "/OS/", kCfgTypeBytelist},
    {"OS_query_permission", "/OS/", kCfgTypeBytelist},
    {"OS_shutdown_permission", "/OS/", kCfgTypeBytelist},
    {"OS_halt_permission", "/OS/", kCfgTypeBytelist},
    {"OS_boot_permission", "/OS/", kCfgTypeBytelist},
    {"OS_load_permission", "/OS/", kCfgTypeBytelist},
    {"SHM_read_permission", "/OS/", kCfgTypeBytelist},
    {"SHM_write_permission", "/OS/", kCfgTypeBytelist},
    {"partition_type", "/OS/", kCfgTypeBytelist},
    {"name", "/OS/", kCfgTypeString},
    {"bootline", "/OS/", kCfgTypeString},
    {"KITL_transport_type", "/OS/", kCfgTypeString},
    {"KITL_IP", "/OS/", kCfgTypeString},
    {"debug_baud_rate", "/OS/", kCfgTypeString},
    {"KITL_adapter_type", "/OS/", kCfgTypeAny},
    // /IRQ
    {"default", "/IRQ", kCfgTypeUint32},
    {"PIRQ_off", "/IRQ", kCfgTypeUint32},
    {"use_8259", "/IRQ", kCfgTypeUint32},
    {"use_ACPI", "/IRQ", kCfgTypeUint32},
    {"force_ACPI_APIC_model", "/IRQ", kCfgTypeUint32},
    {"ACPI_mode", "/IRQ", kCfgTypeUint32},
    {"SMI_disable", "/IRQ", kCfgTypeUint32},
    {"PM_SMI_disable", "/IRQ", kCfgTypeUint32},
    {"APMC_SMI_disable", "/IRQ", kCfgTypeUint32},
    {"USB_SMI_disable", "/IRQ", kCfgTypeUint32},
    {"FCH_SMI_disable", "/IRQ", kCfgTypeUint32},
    {"VIA_support", "/IRQ", kCfgTypeUint32},
    {"enable_NMI", "/IRQ", kCfgTypeUint32},
    // /IRQ/
    {"polarity", "/IRQ/", kCfgTypeUint32},
    {"trigger_mode", "/IRQ/", kCfgTypeUint32},
    // /PCI
    {"ICH_DMA_reset", "/PCI", kCfgTypeUint32},
    {"default", "/PCI", kCfgTypeUint32},
    {"bridge_interrupt", "/PCI", kCfgTypeUint32},
    {"auto_interrupt_mode", "/PCI", kCfgTypeUint32},
    {"MCFG_table", "/PCI", kCfgTypeUint32},
    // /PCI/
    {"OS", "/PCI/", kCfgTypeUint32},
    {"IRQ_routing_source", "/PCI/", kCfgTypeUint32},
    {"device", "/PCI/", kCfgTypeUint32},
    {"bus", "/PCI/", kCfgTypeUint32},
    {"vendor_ID", "/PCI/", kCfgTypeUint32},
    {"device_ID", "/PCI/", kCfgTypeUint32},
    {"subsystem_vendor_ID", "/PCI/", kCfgTypeUint32},
    {"subsystem_device_ID", "/PCI/", kCfgTypeUint32},
    {"interrupt_mode", "/PCI/", kCfgTypeUint32},
    {"visible", "/PCI/", kCfgTypeUint32},
    {"FLR_disable", "/PCI/", kCfgTypeUint32},
    {"FLR_wait_time", "/PCI/", kCfgTypeUint32},
    {"IOMMU_disable", "/PCI/", kCfgTypeUint32},
    {"MMIO_throttle", "/PCI/", kCfgTypeUint32},
    {"function", "/PCI/", kCfgTypeBytelist},
    {"visibility", "/PCI/", kCfgTypeBytelist},
    // /VNET
    {"max_package_size", "/VNET", kCfgTypeUint32},
    {"RX_ring_size", "/VNET", kCfgTypeUint32},
    {"MAC_OUI", "/VNET", kCfgTypeUint32},
    {"MAC_number", "/VNET", kCfgTypeUint32},
    {"MAC_number_auto", "/VNET", kCfgTypeUint32},
    // /IO_RANGE/
    {"OS", "/IO_RANGE/", kCfgTypeUint32},
    {"base_port", "/IO_RANGE/", kCfgTypeUint32},
    {"length", "/IO_RANGE/", kCfgTypeUint32},
    {"shared", "/IO_RANGE/", kCfgTypeUint32},
    // /IDE
    {"primary", "/IDE", kCfgTypeUint32},
    {"secondary", "/IDE", kCfgTypeUint32},
    // /TIMER
    {"PIT", "/TIMER", kCfgTypeUint32},
    {"HPET", "/TIMER", kCfgTypeUint32},
    // /SHM/
    {"fill_byte", "/SHM/", kCfgTypeUint32},
    {"size", "/SHM/", kCfgTypeUint64},
    {"base", "/SHM/", kCfgTypeUint64},
    {"name", "/SHM/", kCfgTypeString},
    {"file", "/SHM/", kCfgTypeString},
    // /SYSTEM
    {"VTLB_mode", "/SYSTEM", kCfgTypeUint32},
    {"power_save", "/SYSTEM", kCfgTypeUint32},
    {"TSC_offsetting", "/SYSTEM", kCfgTypeUint32},
    {"turn_off", "/SYSTEM", kCfgTypeUint32},
    {"all_os_halted_action", "/SYSTEM", kCfgTypeUint32},
    {"machine_check_architecture", "/SYSTEM", kCfgTypeUint32},
    {"virtual_APIC_access", "/SYSTEM", kCfgTypeUint32},
    {"TPR_shadow", "/SYSTEM", kCfgTypeUint32},
    {"EPT", "/SYSTEM", kCfgTypeUint32},
    {"EHCI_boot_mode", "/SYSTEM", kCfgTypeUint32},
    {"UHCI_boot_mode", "/SYSTEM", kCfgTypeUint32},
    {"XHCI_routing", "/SYSTEM", kCfgTypeUint32},
    {"XHCI_SS_off", "/SYSTEM", kCfgTypeUint32},
    {"XML_partition_number", "/SYSTEM", kCfgTypeUint32},
    {"use_PAE", "/SYSTEM", kCfgTypeUint32},
    {"cache_control_delay", "/SYSTEM", kCfgTypeUint32},
    {"cache_control_PMC_event", "/SYSTEM", kCfgTypeUint32},
    {"cache_control_PMC_mask", "/SYSTEM", kCfgTypeUint32},
    {"VPID", "/SYSTEM", kCfgTypeUint32},
    {"PCID", "/SYSTEM", kCfgTypeUint32},
    {"P_state", "/SYSTEM", kCfgTypeUint32},
    {"CPU_frequency", "/SYSTEM", kCfgTypeUint32},
    {"CPU_turbo_boost", "/SYSTEM", kCfgTypeUint32},
    {"IOMMU", "/SYSTEM", kCfgTypeUint32},
    {"ASPM_disable", "/SYSTEM", kCfgTypeUint32},
    {"security_level", "/SYSTEM", kCfgTypeUint32},
    {"module_checksum", "/SYSTEM", kCfgTypeUint32},
    {"PC_BIOS", "/SYSTEM", kCfgTypeUint32},
    {"development_mode", "/SYSTEM", kCfgTypeUint32},
    {"microcode_force_update", "/SYSTEM", kCfgTypeUint32},
    {"reset_on_early_error", "/SYSTEM", kCfgTypeUint32},
    {"CPU_C1E_mode", "/SYSTEM", kCfgTypeUint32},
    {"GPU_cache_restriction", "/SYSTEM", kCfgTypeUint32},
    {"CPU_resource_partitioning", "/SYSTEM", kCfgTypeUint32},
    {"power_cycle_on_sysreboot", "/SYSTEM", kCfgTypeUint32},
    {"CPU_detection_method", "/SYSTEM", kCfgTypeUint32},
    {"cache_control_threshold", "/SYSTEM", kCfgTypeUint64},
    {"XHCI_routing_off", "/SYSTEM", kCfgTypeBytelist},
    {"ACPI_OS", "/SYSTEM", kCfgTypeString},
    {"microcode_file", "/SYSTEM", kCfgTypeString},
    // /TIME_SYNC
    {"master", "/TIME_SYNC", kCfgTypeUint32},
    {"sync_interval", "/TIME_SYNC", kCfgTypeUint32},
    {"auto_start", "/TIME_SYNC", kCfgTypeUint32},
    // /EVENTS
    {"events_deactivated", "/EVENTS", kCfgTypeUint32},
    {"max_number_of_events", "/EVENTS", kCfgTypeUint32},
    // /DRIVE/
    {"bus", "/DRIVE/", kCfgTypeUint32},
    {"device", "/DRIVE/", kCfgTypeUint32},
    {"function", "/DRIVE/", kCfgTypeUint32},
    {"port", "/DRIVE/", kCfgTypeUint32},
    {"namespace", "/DRIVE/", kCfgTypeUint32},
    {"write_cache", "/DRIVE/", kCfgTypeUint32},
    {"raw_access", "/DRIVE/", kCfgTypeUint32},
    {"default", "/DRIVE/", kCfgTypeUint32},
    {"OS", "/DRIVE/", kCfgTypeUint32},
    // /XHCI/
    {"bus", "/XHCI/", kCfgTypeUint32},
    {"device", "/XHCI/", kCfgTypeUint32},
    {"function", "/XHCI/", kCfgTypeUint32},
    {"parent_port", "/XHCI/", kCfgTypeUint32},
    {"vendor_ID", "/XHCI/", kCfgTypeUint32},
    {"product_ID", "/XHCI/", kCfgTypeUint32},
    {"default", "/XHCI/", kCfgTypeUint32},
    {"OS", "/XHCI/", kCfgTypeUint32},
    {"port", "/XHCI/", kCfgTypeBytelist},
    // Keys that the memory-map source choice (/BIOS), the disk assignment,
    // the cache allocation, the virtual BIOS and the start-up test modes read;
    // the IOMMU key of an OS or a device section is read only to refuse it.
    {"memory_map", "/BIOS", kCfgTypeUint32},
    {"disk_assignment", "/SYSTEM", kCfgTypeUint32},
    {"nonarch_CAT", "/SYSTEM", kCfgTypeUint32},
    {"virtual_bios_enable", "/SYSTEM", kCfgTypeUint32},
    {"tallygage", "/TEST", kCfgTypeUint32},
    {"battery", "/TEST", kCfgTypeUint32},
    {"e1000", "/TEST", kCfgTypeUint32},
    {"rtl8169", "/TEST", kCfgTypeUint32},
    {"IOMMU", "/OS/", kCfgTypeUint32},
    {"IOMMU", "/PCI/", kCfgTypeUint32},
};

// Compares only the length of the prefix. A text shorter than the prefix is a mismatch, because
// strncmp stops at its terminator, and an empty prefix matches any text.
bool startsWith(const char* text, const char* prefix) {
    size_t n = strlen(prefix);
    return strncmp(text, prefix, n) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts both letter cases, so a key suffix may be written as "a" or "A".
bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// An entry's section applies to every section whose name begins with it.
bool applies(const CfgSchemaKey& entry, const char* section) {
    // The null test has to come first, since startsWith would take the length of the null pointer.
    // With the section "/OS/3/RUNTIME/0", an entry for "/OS/" applies, so the keys of an OS are
    // also valid in its runtime sub-sections.
    return entry.section == nullptr || startsWith(section, entry.section);
}

}  // namespace

// The returned text is a constant with static lifetime, which the caller must not free.
const char* cfgSchemaTypeName(u32 type) {
    // The bound comes from the array itself and so follows the table when a name is added. With
    // five names, type 4 gives "string" and type 5 gives "invalid".
    return type < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[type] : "invalid";
}

// Tries the numbered form first and then the exact names. A null name is simply unknown.
bool cfgIsKnownSection(const char* name) {
    if (name == nullptr) return false;
    for (const char* prefix : kNumberedSections) {
        if (!startsWith(name, prefix)) continue;
        // The prefix has matched, so this index is at worst the terminator, which is not a digit.
        // Only the first character after the prefix is examined: "/OS/12" passes, and so does
        // "/OS/0/RUNTIME/1", whose remainder is not looked at.
        if (isDigit(name[strlen(prefix)])) return true;
        // No prefix in the table is the start of another, so once one has matched without a digit
        // the rest cannot match. The exact names are still tried: "/IRQ/" ends up unknown, because
        // it differs from "/IRQ".
        break;
    }
    for (const char* fixed : kFixedSections) {
        if (strcmp(name, fixed) == 0) return true;
    }
    return false;
}

// There are three outcomes. True with validHere set means the key fits the section; true with
// validHere cleared means the key is known but belongs elsewhere; false means the key is unknown,
// and then neither output is written. Callers must therefore look at the return value before they
// read type or validHere.
bool cfgLookupKeySchema(const char* key, const char* section, u32* type, bool* validHere) {
    if (key == nullptr) return false;
    // An empty name begins with none of the table's sections, so a caller without a section still
    // learns the type of a known key, with validHere false.
    if (section == nullptr) section = "";
    const CfgSchemaKey* candidate = nullptr;
    for (const CfgSchemaKey& entry : kKeyPrefixes) {
        // The digit test separates generated keys from ordinary ones that share the start.
        // "image_0" is taken here, while "image_location" fails on the "l" and is found later in
        // kKeys. In the same way "IRQ_routing_source" is not mistaken for an "IRQ_" key.
        if (!startsWith(key, entry.key) || !isHexDigit(key[strlen(entry.key)])) continue;
        if (applies(entry, section)) {
            *type = entry.type;
            *validHere = true;
            return true;
        }
        // Remembers the match but keeps looking, since a later entry could still fit the section.
        if (candidate == nullptr) candidate = &entry;
    }
    // A key that matched a prefix in the wrong section is not looked up again by exact name.
    // "IRQ_05" in "/LOG" matches the "IRQ_" entry, which applies to "/IRQ" only, so the result is
    // uint32 with validHere false.
    if (candidate == nullptr) {
        for (const CfgSchemaKey& entry : kKeys) {
            if (strcmp(key, entry.key) != 0) continue;
            // A name match alone does not end the scan. For "function" in "/PCI/3" the /LOG entry
            // comes first and does not apply; the scan goes on to the /PCI/ entry and returns the
            // byte list type.
            if (applies(entry, section)) {
                *type = entry.type;
                *validHere = true;
                return true;
            }
            // Only the first entry with this name is kept. "port" in "/LOG" is therefore reported
            // with the uint32 of /DRIVE/, not with the byte list of /XHCI/, which comes later.
            if (candidate == nullptr) candidate = &entry;
        }
    }
    // Neither table has the key at all. Past this point the key is known but misplaced, and the
    // type of the remembered entry is returned, for example for use in a message.
    if (candidate == nullptr) return false;
    *type = candidate->type;
    *validHere = false;
    return true;
}
