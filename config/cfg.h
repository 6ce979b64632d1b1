// The configuration file: its parser (text -> registry), the built-in schema
// of sections and keys, and the validation of the parsed configuration as a
// whole.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"

// Schema types; the number is also the registry value type a value of that
// form is stored as (0 takes whatever form the value has).
constexpr u32 kCfgTypeAny = 0;
constexpr u32 kCfgTypeUint32 = 1;
constexpr u32 kCfgTypeUint64 = 2;
constexpr u32 kCfgTypeBytelist = 3;
constexpr u32 kCfgTypeString = 4;

constexpr u32 kCfgSectionNameMax = 254;
constexpr u32 kCfgKeyNameMax = 255;

// Error codes of the parser and the validation.
constexpr u32 kErrCfgNoText = 1;
constexpr u32 kErrCfgSectionSyntax = 11;
constexpr u32 kErrCfgKeySyntax = 12;
constexpr u32 kErrCfgValueSyntax = 13;
constexpr u32 kErrCfgKeyNotUnique = 56;
constexpr u32 kErrCfgSectionNotUnique = 57;
constexpr u32 kErrCfgStringEmpty = 62;
constexpr u32 kErrCfgNotUnique = 63;
constexpr u32 kErrCfgSectionMissing = 64;
constexpr u32 kErrCfgSubSectionMissing = 65;
constexpr u32 kErrCfgBadReference = 67;
constexpr u32 kErrCfgExpectedItem = 78;
constexpr u32 kErrCfgTracePartitionTwice = 89;
constexpr u32 kErrCfgTracePartitionMissing = 90;
constexpr u32 kErrCfgTracePartitionRange = 91;
constexpr u32 kErrCfgKeyNameTooLong = 99;
constexpr u32 kErrCfgSectionNameTooLong = 100;
constexpr u32 kErrCfgVirtualizedTwice = 111;
constexpr u32 kErrCfgGraphicsTwice = 114;
constexpr u32 kErrCfgConflict = 123;
constexpr u32 kErrCfgKeyboardTwice = 130;
constexpr u32 kErrCfgShmNameTooLong = 148;

// A singly linked list of heap strings, newest first.
struct CfgStringNode {
    CfgStringNode* next;
    char* text;
};

// The parser's working record; everything it points to is heap memory that
// cfgParse frees before it returns.
struct CfgParseState {
    char* text;                   // the prepared copy, zero-terminated
    u32 length;                   // characters in the copy before its zero
    u32 cursor;                   // index into text, never beyond length
    u32 line;                     // from 1
    char* section;                // current section name (owned by sectionsSeen), or null
    char* key;                    // current key name, or null
    CfgStringNode* keysSeen;      // "section/key"
    CfgStringNode* sectionsSeen;  // section names
};

// Parses the whole text into the registry; true when every setting was
// parsed and stored (the last error is then cleared).
bool cfgParse(const char* text, u32 length);
// The same for a text in physical memory (the configuration module where the
// loader placed it): read once, into the parser's working copy.
bool cfgParsePhys(u64 address, u32 length);

// Parser steps, from the cursor: the value behind a key's closing quote
// (stored on success), the rest of a "uint64" value behind its keyword.
bool cfgParseValue(CfgParseState* state);
bool cfgParseUint64(CfgParseState* state);
// Remembers "section/key"; error 56 when it was seen before.
bool cfgCheckKeyUnique(CfgParseState* state);
// The schema test of a key under a section; *type holds the value's own form
// on entry and the schema type on success.
bool cfgCheckKeyAllowed(u32 line, const char* key, const char* section, u32* type);

// In-place string editing: removes every character for which the predicate
// holds (the predicate sees the character in its string, so it may look at
// the next one).
typedef bool (*CfgCharPredicate)(const char* at, const void* context);
void cfgStrRemoveIf(char* string, CfgCharPredicate predicate, const void* context);
void cfgStrRemoveChar(char* string, char character);
void cfgStrRemoveChars(char* string, const char* set);
void cfgStrUnescapeQuotes(char* string);
void cfgStrRemoveNonPrintable(char* string);
bool cfgCharEquals(const char* at, const void* character);
bool cfgIsEscapedQuote(const char* at, const void* context);
bool cfgIsNotPrintable(const char* at, const void* context);
bool cfgIsBlank(char c);
bool cfgIsPrintable(char c);

// Schema.
bool cfgIsKnownSection(const char* name);
// True when the key is known at all, with the type of the entry found;
// *validHere tells whether that entry applies to the section.
bool cfgLookupKeySchema(const char* key, const char* section, u32* type, bool* validHere);
// "unknown", "uint32", "uint64", "bytelist", "string", or "invalid".
const char* cfgSchemaTypeName(u32 type);

// Validation of the parsed configuration: 0, or the negated error code of the
// first rule that failed.
s32 cfgValidate();
// Every byte of a binary value must differ from every later one: 0 or -63.
s32 cfgCheckUniqueByteValue(const char* path, const char* key);
bool cfgIsValidated();
// "%d" into a 16-byte buffer.
void cfgFormatInt(char* buffer, s32 value);
