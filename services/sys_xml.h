// The XML system description: at the end of start-up the machine is
// described as an XML document (version, CPUs, board, CPU frequencies and
// the PCI tree with each function's OS) and printed into the shared-memory
// partition /SYSTEM `XML_partition_number`, where tools in the guests read it.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kXmlTag = 0x4D7DE294;
constexpr u32 kErrXmlExport = 142;
constexpr u32 kXmlVersionMajor = 5;
constexpr u32 kXmlVersionMinor = 3;
constexpr u32 kXmlVersionSubminor = 1;
constexpr u32 kXmlVersionRevision = 26202;

// The partition starts with this header; the NUL-terminated text follows.
struct __attribute__((packed)) XmlPartitionHeader {
    u32 tag;         // kXmlTag
    u32 length;      // of the text, without the NUL
    u32 textOffset;  // sizeof(XmlPartitionHeader)
};
static_assert(sizeof(XmlPartitionHeader) == 12, "the XML partition header is 12 bytes");
static_assert(offsetof(XmlPartitionHeader, length) == 4 && offsetof(XmlPartitionHeader, textOffset) == 8,
              "XML partition header field offsets");

// Without `XML_partition_number` nothing is written and 0 returned; every
// failure records error 142 and leaves the partition unwritten.
u32 sysXmlExport();
