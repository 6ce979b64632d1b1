// The configuration file parser: one pass over a prepared heap copy of the
// text, every setting stored straight into the registry with the type the
// schema gives. The text comes from outside: every read is bounded by the
// copy's length and nothing recurses.
#include "config/cfg.h"
#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"

namespace {

// Turns configuration text into registry values in one forward pass. Both entry points at the end
// copy their input to the heap and hand the copy to parseCopy, which cleans it, walks it and frees
// the working memory. The walk loop gives each section header and quoted key to its own step; a
// key's value is read in full, tested for repetition, a current section and the schema, and only
// then stored. One CfgParseState carries cursor, line, section and key from step to step. A
// failing step returns false, which ends the parse, but values stored before it stay in the
// registry.
constexpr u32 kLocNoText = 0x0202A001;
constexpr u32 kLocCopy = 0x0202A002;
constexpr u32 kLocExpectedItem = 0x0202A003;
constexpr u32 kLocSectionEnd = 0x0202A004;
constexpr u32 kLocSectionEmpty = 0x0202A005;
constexpr u32 kLocSectionLong = 0x0202A006;
constexpr u32 kLocSectionChar = 0x0202A007;
constexpr u32 kLocSectionMemory = 0x0202A008;
constexpr u32 kLocSectionTwice = 0x0202A009;
constexpr u32 kLocKeyEnd = 0x0202A00A;
constexpr u32 kLocKeyLong = 0x0202A00B;
constexpr u32 kLocKeyChar = 0x0202A00C;
constexpr u32 kLocKeyMemory = 0x0202A00D;
constexpr u32 kLocEqualsMissing = 0x0202A00E;
constexpr u32 kLocValueForm = 0x0202A00F;
constexpr u32 kLocColon = 0x0202A010;
constexpr u32 kLocDigit = 0x0202A011;
constexpr u32 kLocHexLimit = 0x0202A012;
constexpr u32 kLocBinaryLimit = 0x0202A013;
constexpr u32 kLocDecimalLimit = 0x0202A014;
constexpr u32 kLocStringEnd = 0x0202A015;
constexpr u32 kLocStringMemory = 0x0202A016;
constexpr u32 kLocByteHex = 0x0202A017;
constexpr u32 kLocByteLimit = 0x0202A018;
constexpr u32 kLocByteMemory = 0x0202A019;
constexpr u32 kLocContinuationEnd = 0x0202A01A;
constexpr u32 kLocKeyUniqueMemory = 0x0202A01B;
constexpr u32 kLocKeyTwice = 0x0202A01C;
constexpr u32 kLocKeyWithoutSection = 0x0202A01D;
constexpr u32 kLocStore = 0x0202A01E;

// Growth step of a byte list's buffer, in bytes: the 1st byte allocates 256, the 257th grows the
// buffer to 512.
constexpr u32 kByteListStep = 256;

// A value read completely, before it is checked and stored.
struct CfgValue {
    u32 form;  // kCfgTypeString, kCfgTypeUint32, kCfgTypeUint64 or kCfgTypeBytelist
    // Holds the value of the two integer forms and is 0 for strings and byte lists.
    u64 number;
    // Borrowed from parseByteList, which frees the buffer once finishValue has returned; count is
    // its length and is at least 1 there.
    const u8* bytes;
    u32 count;
    // Zero-terminated and owned by parseString; null for the other forms.
    const char* text;
};

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character that isHexDigit accepted: whatever is neither a digit nor a to f is computed
// as an upper-case letter, so 'B' gives 11.
u32 hexValue(char c) {
    if (isDigit(c)) return static_cast<u32>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<u32>(c - 'a' + 10);
    return static_cast<u32>(c - 'A' + 10);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The character at the cursor plus an offset; the copy's terminating zero for
// anything at or beyond its end.
char peek(const CfgParseState* state, u32 offset = 0) {
    // The sum could wrap for a large offset; a wrapped sum is smaller than the cursor and reads as
    // the end, like an index past the copy.
    u32 at = state->cursor + offset;
    if (at < state->cursor || at >= state->length) return '\0';
    return state->text[at];
}

bool atEnd(const CfgParseState* state) { return state->cursor >= state->length; }

void skipBlanks(CfgParseState* state) {
    while (!atEnd(state) && cfgIsBlank(peek(state))) ++state->cursor;
}

// The keyword at the cursor, compared without regard to letter case.
bool matchKeyword(const CfgParseState* state, const char* keyword) {
    // The keyword must be given in lower case, as only the text is folded. At the end of the copy
    // peek gives zero, which differs from the keyword's letter and stops the loop. What follows
    // the keyword is not looked at: "uint32x" matches here and is refused by the missing ":"
    // later.
    for (u32 i = 0; keyword[i] != '\0'; ++i) {
        if (lower(peek(state, i)) != keyword[i]) return false;
    }
    return true;
}

// Up to four bytes at the cursor, the first in the low byte: a detail word.
u32 cursorWord(const CfgParseState* state) {
    // Text "abcd" at the cursor gives 0x64636261; positions beyond the end of the copy contribute
    // zero bytes.
    u32 word = 0;
    for (u32 i = 0; i < 4; ++i) word |= static_cast<u32>(static_cast<u8>(peek(state, i))) << (8 * i);
    return word;
}

void printLine(u32 line) { logPrint(0, "Configuration File parse error in line %u:\n", line); }

// Always returns false so that callers can report and leave in one statement. The detail word
// comes from the cursor, so a step that has not yet moved it, such as parseSection, records the
// start of its item rather than the offending character.
bool fail(const CfgParseState* state, u32 code, u32 location) {
    errSet(code, location, state->line, cursorWord(state));
    return false;
}

// Out of memory while parsing: the line reached and why parsing ended there.
bool failNoMemory(u32 line) {
    printLine(line);
    logPrint(0, "Not enough memory to parse the configuration file.\n");
    return false;
}

// Used once a state exists: records the error with line and text, then prints. The entry points
// call failNoMemory directly instead, because allocateCopy has already recorded the error and
// there is no state yet.
bool failMemory(const CfgParseState* state, u32 location) {
    fail(state, kErrNotEnoughMemory, location);
    return failNoMemory(state->line);
}

// The source need not be zero-terminated, as names and strings are cut out of the middle of the
// working copy. The caller owns the result.
char* copyString(const char* from, u32 length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, from, length);
    copy[length] = '\0';
    return copy;
}

// On success the list owns the text and freeStrings releases it; on failure the text still belongs
// to the caller, who must free it.
bool pushString(CfgStringNode** list, char* text) {
    auto* node = static_cast<CfgStringNode*>(malloc(sizeof(CfgStringNode)));
    if (node == nullptr) return false;
    node->text = text;
    node->next = *list;
    *list = node;
    return true;
}

void freeStrings(CfgStringNode* list) {
    while (list != nullptr) {
        CfgStringNode* next = list->next;
        free(list->text);
        free(list);
        list = next;
    }
}

// A linear search with an exact comparison, so names that differ only in letter case count as
// different.
bool contains(const CfgStringNode* list, const char* text) {
    for (; list != nullptr; list = list->next) {
        if (strcmp(list->text, text) == 0) return true;
    }
    return false;
}

// The working copy of the text: length + 1 bytes, or null with error 2.
char* allocateCopy(u32 length) {
    // The limit keeps length + 1 from wrapping to a tiny allocation, and leaves the u32 cursor
    // ample room for the small offsets added to it.
    if (length >= 0x7FFFFFFFu) {
        errSet(kErrNotEnoughMemory, kLocCopy, length);
        return nullptr;
    }
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) errSet(kErrNotEnoughMemory, kLocCopy, length + 1);
    return copy;
}

// Prepares the raw text in the copy, in place (every pass writes at or
// behind where it reads). Line ends: CR LF and CR alone become LF; zero
// bytes go. Then comments: outside quoted stretches a "#" removes the rest
// of its line.
void prepare(CfgParseState* state, char* copy, u32 length) {
    // First pass: "a", CR, LF, "b" becomes "a", LF, "b". Having a single form of line end lets all
    // later steps test for LF alone and count each line once.
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        char c = copy[i];
        if (c == '\r') {
            copy[n++] = '\n';
            if (i + 1 < length && copy[i + 1] == '\n') ++i;
        } else if (c != '\0') {
            copy[n++] = c;
        }
    }
    // Second pass: quoted stretches are copied whole, so a "#" inside a string stays. A quote
    // directly behind a backslash does not end the stretch, and a stretch may run over line ends.
    u32 read = 0, write = 0;
    while (read < n) {
        char c = copy[read];
        if (c == '"') {
            copy[write++] = copy[read++];
            char previous = c;
            while (read < n) {
                char d = copy[read++];
                copy[write++] = d;
                if (d == '"' && previous != '\\') break;
                previous = d;
            }
        } else if (c == '#') {
            while (read < n && copy[read] != '\n') ++read;
        } else {
            copy[write++] = copy[read++];
        }
    }
    // At most length characters were kept, so this zero fits into the length + 1 bytes that
    // allocateCopy provides.
    copy[write] = '\0';
    state->text = copy;
    state->length = write;
}

// The section pointer is not freed by itself: it points to a name in sectionsSeen, and freeing
// both would release the same memory twice. The key, in contrast, is the state's own copy.
void freeState(CfgParseState* state) {
    free(state->text);
    free(state->key);
    freeStrings(state->keysSeen);
    freeStrings(state->sectionsSeen);
    *state = CfgParseState{};
}

bool failExpectedDigit(CfgParseState* state, char c) {
    printLine(state->line);
    if (cfgIsPrintable(c)) logPrint(0, "Expected digit (0 through 9) but found '%c'.\n", c);
    else logPrint(0, "Expected digit (0 through 9) but found an invalid character.\n");
    return fail(state, kErrCfgValueSyntax, kLocDigit);
}

// Blanks, ":", blanks and the first digit behind a keyword.
bool parseKeywordIntro(CfgParseState* state) {
    // On success the cursor rests on a decimal digit, which readNumber and readByte rely on. It
    // also covers the prefixed forms, since "0x" and "0b" begin with a zero.
    skipBlanks(state);
    char c = peek(state);
    if (c != ':') {
        printLine(state->line);
        if (cfgIsPrintable(c)) logPrint(0, "Expected ':' but found '%c'.\n", c);
        else logPrint(0, "Expected ':' but found an invalid character.\n");
        return fail(state, kErrCfgValueSyntax, kLocColon);
    }
    ++state->cursor;
    skipBlanks(state);
    if (!isDigit(peek(state))) return failExpectedDigit(state, peek(state));
    return true;
}

bool failLimit(CfgParseState* state, u32 location, const char* message) {
    printLine(state->line);
    logPrint(0, "%s", message);
    return fail(state, kErrCfgValueSyntax, location);
}

// A number of a "uint32" or "uint64" value; the cursor is on its first digit.
bool readNumber(CfgParseState* state, u32 bits, u64* out) {
    // Bits is 32 or 64 and selects the limit as well as the wording of the messages. Accumulating
    // in 64 bits lets one loop serve both widths.
    const bool wide = bits == 64;
    const u64 max = wide ? ~0ull : 0xFFFFFFFFull;
    u64 value = 0;
    char first = peek(state);
    char second = peek(state, 1);
    if (first == '0' && (second == 'x' || second == 'X')) {
        state->cursor += 2;
        while (isHexDigit(peek(state))) {
            // Tests the top four bits before shifting, since the shift would lose them: with 32
            // bits, 0x10000000 already has its top digit in use and a ninth digit fails. Leading
            // zeros do not count against the limit.
            if ((value >> (bits - 4)) != 0) {
                return failLimit(state, kLocHexLimit,
                                 wide ? "Hexadecimal value exceeds 64-bit limit.\n"
                                      : "Hexadecimal value exceeds 32-bit limit.\n");
            }
            value = (value << 4) | hexValue(peek(state));
            ++state->cursor;
        }
    } else if (first == '0' && (second == 'b' || second == 'B')) {
        state->cursor += 2;
        while (peek(state) == '0' || peek(state) == '1') {
            // The same test for one bit: once the highest bit of the width is set, another binary
            // digit would push it out.
            if ((value >> (bits - 1)) != 0) {
                return failLimit(state, kLocBinaryLimit,
                                 wide ? "Binary value exceeds 64-bit limit.\n"
                                      : "Binary value exceeds 32-bit limit.\n");
            }
            value = (value << 1) | static_cast<u64>(peek(state) - '0');
            ++state->cursor;
        }
    } else if (first == '0' && !isDigit(second)) {
        ++state->cursor;
    } else {
        while (isDigit(peek(state))) {
            u64 digit = static_cast<u64>(peek(state) - '0');
            // Rearranged from value * 10 + digit > max so that the test itself cannot overflow.
            // For 32 bits and value 429496729, digit 5 gives the bound 429496729 and passes,
            // making 4294967295; digit 6 gives 429496728 and fails.
            if (value > (max - digit) / 10) {
                return failLimit(state, kLocDecimalLimit,
                                 wide ? "Decimal value exceeds 64-bit limit.\n"
                                      : "Decimal value exceeds 32-bit limit.\n");
            }
            value = value * 10 + digit;
            ++state->cursor;
        }
    }
    *out = value;
    return true;
}

// Prints both type names but leaves the recorded error as it is. Section and key must be set,
// which finishValue has ensured by the time storeValue calls this.
bool failMismatch(const CfgParseState* state, u32 schemaType, u32 form) {
    printLine(state->line);
    logPrint(0, "Section [%s] Key \"%s\": expected type '%s' but found '%s'\n", state->section, state->key,
             cfgSchemaTypeName(schemaType), cfgSchemaTypeName(form));
    return false;
}

// A write the registry refuses fails the parse: with the registry's own
// error when it recorded one, else as out of memory.
bool checkWrite(const CfgParseState* state, s32 result) {
    if (result >= 0) return true;
    // An error code of 0 here means the registry recorded nothing. That conclusion depends on
    // parseSetting clearing the last error before each value; without it an old code would be
    // reported as the registry's.
    if (errGetLast() == 0) fail(state, kErrNotEnoughMemory, kLocStore);
    printLine(state->line);
    logPrint(0, "Section [%s] Key \"%s\": registry refused to store the value (error %u)\n", state->section, state->key,
             errGetLast());
    return false;
}

// Converts the value to the schema type and stores it.
bool storeValue(CfgParseState* state, u32 schemaType, const CfgValue& value) {
    // The form as written and the schema type may differ where no information is lost: integers
    // pass between the widths if they fit, an integer up to 255 becomes a one-byte list, and a
    // one-byte list becomes an integer. A schema type of kCfgTypeAny keeps the written form.
    const char* path = state->section;
    const char* key = state->key;
    s32 result = -1;
    // The cast cuts off higher bits, so this is used only behind the test for at most 0xFF below.
    // It needs a variable because the binary write takes an address.
    u8 byte = static_cast<u8>(value.number);
    switch (value.form) {
    case kCfgTypeString:
        if (schemaType != kCfgTypeAny && schemaType != kCfgTypeString)
            return failMismatch(state, schemaType, value.form);
        // The stored size includes the terminating zero: "abc" is written as 4 bytes.
        result = regWriteString(path, key, value.text, static_cast<u32>(strlen(value.text)) + 1);
        break;
    case kCfgTypeUint32:
    case kCfgTypeUint64:
        if (schemaType == kCfgTypeAny) {
            result = value.form == kCfgTypeUint32 ? regWriteDword(path, key, static_cast<u32>(value.number))
                                                  : regWriteQword(path, key, value.number);
        } else if (schemaType == kCfgTypeUint32) {
            // A "uint64" value is accepted for a 32-bit key as long as it fits: 4294967295 is
            // stored, 4294967296 is refused rather than cut to 0.
            if (value.number > 0xFFFFFFFFull) {
                printLine(state->line);
                logPrint(0, "Section [%s] Key \"%s\": value exceeds 32-bit limit\n", path, key);
                return false;
            }
            result = regWriteDword(path, key, static_cast<u32>(value.number));
        } else if (schemaType == kCfgTypeUint64) {
            result = regWriteQword(path, key, value.number);
        } else if (schemaType == kCfgTypeBytelist && value.number <= 0xFF) {
            result = regWriteBinary(path, key, &byte, 1);
        } else {
            return failMismatch(state, schemaType, value.form);
        }
        break;
    case kCfgTypeBytelist:
        if (schemaType == kCfgTypeAny || schemaType == kCfgTypeBytelist) {
            result = regWriteBinary(path, key, value.bytes, value.count);
        } else if (schemaType == kCfgTypeUint32 && value.count == 1) {
            // A list such as "bytelist:5" under an integer key is taken as the number 5; a longer
            // list has no defined byte order here and is a mismatch.
            result = regWriteDword(path, key, value.bytes[0]);
        } else if (schemaType == kCfgTypeUint64 && value.count == 1) {
            result = regWriteQword(path, key, value.bytes[0]);
        } else {
            return failMismatch(state, schemaType, value.form);
        }
        break;
    default: return failMismatch(state, schemaType, value.form);
    }
    if (!checkWrite(state, result)) return false;
    errClear();
    return true;
}

// What follows a value read completely: the uniqueness of the key, its
// section, the schema test and the store.
bool finishValue(CfgParseState* state, const CfgValue& value) {
    // The repetition test comes before the store, so a second setting of the same key cannot
    // overwrite the first. It copes with a missing section itself, and the next test then refuses
    // that case before the schema lookup and the messages use the name.
    if (!cfgCheckKeyUnique(state)) return false;
    if (state->section == nullptr) {
        printLine(state->line);
        logPrint(0, "Key without Section: \"%s\"\n", state->key);
        return fail(state, kErrCfgKeySyntax, kLocKeyWithoutSection);
    }
    // Goes in as the form that was written and comes back as the schema's type; value.form keeps
    // the original, and storeValue needs both to choose the conversion.
    u32 type = value.form;
    if (!cfgCheckKeyAllowed(state->line, state->key, state->section, &type)) return false;
    return storeValue(state, type, value);
}

bool parseUint32(CfgParseState* state) {
    CfgValue value{kCfgTypeUint32, 0, nullptr, 0, nullptr};
    if (!parseKeywordIntro(state) || !readNumber(state, 32, &value.number)) return false;
    return finishValue(state, value);
}

// A string value from its opening quote; a backslash takes the next
// character, line breaks inside count as lines and are not stored.
bool parseString(CfgParseState* state) {
    u32 start = state->cursor + 1;
    u32 i = start;
    for (;;) {
        // Needed although prepare keeps quoted stretches intact: a string without a closing quote
        // reaches the end of the copy.
        if (i >= state->length) {
            state->cursor = state->length;
            printLine(state->line);
            logPrint(0, "Unexpected end of line\n");
            return fail(state, kErrCfgValueSyntax, kLocStringEnd);
        }
        char c = state->text[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= state->length) {
                state->cursor = state->length;
                printLine(state->line);
                logPrint(0, "Unexpected end of line\n");
                return fail(state, kErrCfgValueSyntax, kLocStringEnd);
            }
            // The step of two jumps over the escaped character, so a line break behind a backslash
            // must be counted here or later messages would name too small a line.
            if (state->text[i + 1] == '\n') ++state->line;
            i += 2;
            continue;
        }
        if (c == '\n') ++state->line;
        ++i;
    }
    char* text = copyString(state->text + start, i - start);
    if (text == nullptr) return failMemory(state, kLocStringMemory);
    // Moved behind the closing quote before the value is checked, so parseItems continues there,
    // and an error recorded by a later check shows the text that follows the string.
    state->cursor = i + 1;
    // Joins a string written over several lines: "ab", line break, "cd" is stored as "abcd".
    // Blanks at the start of the second line remain part of the value. Afterwards each backslash
    // in front of a quote is dropped.
    cfgStrRemoveChar(text, '\n');
    cfgStrUnescapeQuotes(text);
    CfgValue value{kCfgTypeString, 0, nullptr, 0, text};
    bool ok = finishValue(state, value);
    free(text);
    return ok;
}

// One byte of a list: "0x" with one or two hexadecimal digits, or up to four
// decimal digits with a value of at most 255.
bool readByte(CfgParseState* state, u8* out) {
    if (peek(state) == '0' && (peek(state, 1) == 'x' || peek(state, 1) == 'X')) {
        state->cursor += 2;
        char c = peek(state);
        if (!isHexDigit(c)) {
            printLine(state->line);
            if (cfgIsPrintable(c)) logPrint(0, "Expected hexadecimal value but found '%c'.\n", c);
            else logPrint(0, "Expected hexadecimal value but found an invalid character.\n");
            return fail(state, kErrCfgValueSyntax, kLocByteHex);
        }
        u32 value = hexValue(c);
        ++state->cursor;
        // Takes two digits at most, so the value cannot exceed 255. In "0x123" the 3 is left over,
        // ends the list as it is no comma, and is refused by parseItems.
        if (isHexDigit(peek(state))) {
            value = value * 16 + hexValue(peek(state));
            ++state->cursor;
        }
        *out = static_cast<u8>(value);
        return true;
    }
    u32 value = 0;
    for (u32 digits = 0; isDigit(peek(state)); ++digits) {
        value = value * 10 + static_cast<u32>(peek(state) - '0');
        // The digit index starts at 0, so 4 means a fifth digit: "0255" is accepted as 255, while
        // "00001" fails despite its small value. "256" fails at its third digit through the value
        // test.
        if (digits == 4 || value > 255) {
            return failLimit(state, kLocByteLimit, "Decimal value exceeds byte limit (greater than 255).\n");
        }
        ++state->cursor;
    }
    *out = static_cast<u8>(value);
    return true;
}

bool appendByte(CfgParseState* state, u8** bytes, u32* count, u32* capacity, u8 byte) {
    if (*count == *capacity) {
        // The first call passes a null buffer, which makes realloc allocate. The result is kept
        // apart from *bytes, so on failure the pointer to the old buffer is not lost and
        // parseByteList can still free it.
        auto* grown = static_cast<u8*>(realloc(*bytes, *capacity + kByteListStep));
        if (grown == nullptr) return failMemory(state, kLocByteMemory);
        *bytes = grown;
        *capacity += kByteListStep;
    }
    (*bytes)[(*count)++] = byte;
    return true;
}

// Reads the bytes of a list into a heap buffer the caller frees.
bool readByteList(CfgParseState* state, u8** bytes, u32* count) {
    u32 capacity = 0;
    for (;;) {
        u8 byte = 0;
        if (!readByte(state, &byte) || !appendByte(state, bytes, count, &capacity, byte)) return false;
        skipBlanks(state);
        // Anything but a comma ends the list successfully; whether that text may stand there is
        // decided by parseItems once the list is stored.
        if (peek(state) != ',') return true;
        ++state->cursor;
        skipBlanks(state);
        // A backslash behind a comma continues the list on the next line, and the rest of the
        // current line is ignored. The line break is consumed here, out of sight of parseItems, so
        // the line is counted here too.
        if (peek(state) == '\\') {
            while (!atEnd(state) && peek(state) != '\n') ++state->cursor;
            if (atEnd(state)) {
                printLine(state->line);
                logPrint(0, "Unexpected end of line\n");
                return fail(state, kErrCfgValueSyntax, kLocContinuationEnd);
            }
            ++state->line;
            ++state->cursor;
            skipBlanks(state);
        }
        // Holds readByte's precondition for the next round, and refuses a trailing comma as well
        // as an empty line after a continuation.
        if (!isDigit(peek(state))) return failExpectedDigit(state, peek(state));
    }
}

bool parseByteList(CfgParseState* state) {
    if (!parseKeywordIntro(state)) return false;
    u8* bytes = nullptr;
    u32 count = 0;
    bool ok = readByteList(state, &bytes, &count);
    if (ok) {
        CfgValue value{kCfgTypeBytelist, 0, bytes, count, nullptr};
        ok = finishValue(state, value);
    }
    // Also reached when reading failed halfway: bytes is then either null or the buffer filled so
    // far.
    free(bytes);
    return ok;
}

// Both slashes are accepted because parseSection turns the backslash into "/" before it compares
// or looks up the name.
bool isSectionChar(char c) { return isLetter(c) || isDigit(c) || c == ' ' || c == '/' || c == '_' || c == '\\'; }
// Without "/" in the set, a key cannot blur the "section/key" form that cfgCheckKeyUnique builds.
bool isKeyChar(char c) { return isLetter(c) || isDigit(c) || c == ' ' || c == '_' || c == '-'; }

// "[" name "]" on one line.
bool parseSection(CfgParseState* state) {
    u32 start = state->cursor + 1;
    u32 end = start;
    while (end < state->length && state->text[end] != ']' && state->text[end] != '\n') ++end;
    if (end >= state->length || state->text[end] == '\n') {
        printLine(state->line);
        logPrint(0, "Expected %s but found end of line.\n", end == start ? "Section name" : "']'");
        return fail(state, kErrCfgSectionSyntax, kLocSectionEnd);
    }
    u32 length = end - start;
    if (length == 0) {
        printLine(state->line);
        logPrint(0, "Section name is missing.\n");
        return fail(state, kErrCfgSectionSyntax, kLocSectionEmpty);
    }
    // Tested on the raw text before anything is allocated. The name is 254 characters at most, and
    // turning backslashes into slashes does not change its length.
    if (length > kCfgSectionNameMax) {
        printLine(state->line);
        logPrint(0, "Section name is too long.\n");
        return fail(state, kErrCfgSectionNameTooLong, kLocSectionLong);
    }
    for (u32 i = start; i < end; ++i) {
        char c = state->text[i];
        if (isSectionChar(c)) continue;
        printLine(state->line);
        if (cfgIsPrintable(c)) logPrint(0, "Invalid character '%c' found in Section name.\n", c);
        else logPrint(0, "Invalid character found in Section name.\n");
        return fail(state, kErrCfgSectionSyntax, kLocSectionChar);
    }
    char* name = copyString(state->text + start, length);
    if (name == nullptr) return failMemory(state, kLocSectionMemory);
    // Has to come before the search in sectionsSeen, so that [a\b] and [a/b] are recognised as the
    // same section.
    for (u32 i = 0; i < length; ++i) {
        if (name[i] == '\\') name[i] = '/';
    }
    if (contains(state->sectionsSeen, name)) {
        printLine(state->line);
        logPrint(0, "Section [%s] is not unique.\n", name);
        free(name);
        return fail(state, kErrCfgSectionNotUnique, kLocSectionTwice);
    }
    if (!pushString(&state->sectionsSeen, name)) {
        free(name);
        return failMemory(state, kLocSectionMemory);
    }
    // The list owns the name; the current section points into it.
    state->section = name;
    // The name already belongs to the list at this point, so the failure path must not free it;
    // freeState does that.
    if (!cfgIsKnownSection(name)) {
        printLine(state->line);
        logPrint(0, "Unknown Section found: [%s].\n", name);
        return false;
    }
    state->cursor = end + 1;
    return true;
}

// The quoted key on one line, then its value.
bool parseSetting(CfgParseState* state) {
    u32 start = state->cursor + 1;
    u32 end = start;
    while (end < state->length && state->text[end] != '"' && state->text[end] != '\n') ++end;
    if (end >= state->length || state->text[end] == '\n') {
        printLine(state->line);
        logPrint(0, "Expected %s but found end of line.\n", end == start ? "Key name" : "'\"'");
        return fail(state, kErrCfgKeySyntax, kLocKeyEnd);
    }
    u32 length = end - start;
    if (length > kCfgKeyNameMax) {
        printLine(state->line);
        logPrint(0, "Key name is too long.\n");
        return fail(state, kErrCfgKeyNameTooLong, kLocKeyLong);
    }
    for (u32 i = start; i < end; ++i) {
        char c = state->text[i];
        if (isKeyChar(c)) continue;
        printLine(state->line);
        if (cfgIsPrintable(c)) logPrint(0, "Invalid character '%c' found in Key name.\n", c);
        else logPrint(0, "Invalid character found in Key name.\n");
        return fail(state, kErrCfgKeySyntax, kLocKeyChar);
    }
    char* key = copyString(state->text + start, length);
    if (key == nullptr) return failMemory(state, kLocKeyMemory);
    // Releases the key of the previous setting, null for the first one. The new copy is made
    // beforehand, so running out of memory leaves the old key in place for freeState.
    free(state->key);
    state->key = key;
    // Gives each value a clean error state, so that checkWrite can tell whether the registry
    // recorded an error of its own.
    errClear();
    state->cursor = end + 1;
    return cfgParseValue(state);
}

bool parseItems(CfgParseState* state) {
    // Each branch either moves the cursor forward or returns, so the loop ends. Line ends are
    // counted here only between items; strings and continued byte lists count their own, while
    // section headers and key names may not contain any.
    for (;;) {
        if (atEnd(state)) return true;
        char c = peek(state);
        if (c == '\n') {
            ++state->line;
            ++state->cursor;
        } else if (cfgIsBlank(c)) {
            ++state->cursor;
        } else if (c == '[') {
            if (!parseSection(state)) return false;
        } else if (c == '"') {
            if (!parseSetting(state)) return false;
        } else {
            printLine(state->line);
            if (cfgIsPrintable(c)) logPrint(0, "Expected Section or Key but found '%c'.\n", c);
            else logPrint(0, "Expected Section or Key but found an invalid character.\n");
            return fail(state, kErrCfgExpectedItem, kLocExpectedItem);
        }
    }
}

}  // namespace

bool cfgIsBlank(char c) { return c == ' ' || c == '\t'; }

// The printable ASCII range. Bytes from 0x80 up fail the test whether char is signed or unsigned,
// which keeps them out of the "%c" messages.
bool cfgIsPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

void cfgStrRemoveIf(char* string, CfgCharPredicate predicate, const void* context) {
    if (string == nullptr) return;
    // The write position never overtakes the read position, so the string is shortened in place
    // without a second buffer. A string with no match is rewritten with its own characters.
    char* write = string;
    for (char* read = string; *read != '\0'; ++read) {
        // The predicate sees the characters not yet moved down, which are
        // what the same position holds again after a removal.
        if (!predicate(read, context)) *write++ = *read;
    }
    *write = '\0';
}

bool cfgCharEquals(const char* at, const void* character) { return *at == *static_cast<const char*>(character); }

// Looking one character ahead stays within the string: the first is a backslash and not the end,
// so the second is at worst the terminating zero.
bool cfgIsEscapedQuote(const char* at, const void*) { return at[0] == '\\' && at[1] == '"'; }

bool cfgIsNotPrintable(const char* at, const void*) { return !cfgIsPrintable(*at); }

// The parameter's address serves as context; it stays valid because cfgStrRemoveIf finishes before
// this returns.
void cfgStrRemoveChar(char* string, char character) { cfgStrRemoveIf(string, cfgCharEquals, &character); }

void cfgStrRemoveChars(char* string, const char* set) {
    // One full pass over the string for each character of the set. A null or empty set leaves the
    // string unchanged.
    for (; set != nullptr && *set != '\0'; ++set) cfgStrRemoveChar(string, *set);
}

void cfgStrUnescapeQuotes(char* string) { cfgStrRemoveIf(string, cfgIsEscapedQuote, nullptr); }

void cfgStrRemoveNonPrintable(char* string) { cfgStrRemoveIf(string, cfgIsNotPrintable, nullptr); }

bool cfgCheckKeyUnique(CfgParseState* state) {
    const char* section = state->section != nullptr ? state->section : "";
    u32 sectionLength = static_cast<u32>(strlen(section));
    u32 keyLength = static_cast<u32>(strlen(state->key));
    // The two extra bytes are the "/" and the terminating zero, which the second copy brings along
    // from the key. Section names may contain "/" but keys may not, so the last "/" marks the
    // boundary and two different pairs cannot give the same string.
    char* both = static_cast<char*>(malloc(sectionLength + keyLength + 2));
    if (both == nullptr) return failMemory(state, kLocKeyUniqueMemory);
    memcpy(both, section, sectionLength);
    both[sectionLength] = '/';
    memcpy(both + sectionLength + 1, state->key, keyLength + 1);
    if (contains(state->keysSeen, both)) {
        free(both);
        printLine(state->line);
        logPrint(0, "Key \"%s\" in Section [%s] is not unique.\n", state->key, section);
        return fail(state, kErrCfgKeyNotUnique, kLocKeyTwice);
    }
    if (!pushString(&state->keysSeen, both)) {
        free(both);
        return failMemory(state, kLocKeyUniqueMemory);
    }
    return true;
}

bool cfgCheckKeyAllowed(u32 line, const char* key, const char* section, u32* type) {
    u32 schemaType = kCfgTypeAny;
    bool validHere = false;
    // Separates a key the schema does not have at all from one that belongs to other sections, for
    // the message only. In both cases *type is left as the caller set it.
    if (!cfgLookupKeySchema(key, section, &schemaType, &validHere)) {
        printLine(line);
        logPrint(0, "Unknown Key found in Section [%s]: \"%s\".\n", section, key);
        return false;
    }
    if (!validHere) {
        printLine(line);
        logPrint(0, "Key \"%s\" is not valid in Section [%s].\n", key, section);
        return false;
    }
    *type = schemaType;
    return true;
}

bool cfgParseUint64(CfgParseState* state) {
    CfgValue value{kCfgTypeUint64, 0, nullptr, 0, nullptr};
    if (!parseKeywordIntro(state) || !readNumber(state, 64, &value.number)) return false;
    return finishValue(state, value);
}

bool cfgParseValue(CfgParseState* state) {
    while (!atEnd(state) && peek(state) != '=' && peek(state) != '\n') ++state->cursor;
    if (atEnd(state) || peek(state) == '\n') {
        printLine(state->line);
        logPrint(0, "Expected %s but found end of line.\n", "'='");
        return fail(state, kErrCfgValueSyntax, kLocEqualsMissing);
    }
    ++state->cursor;
    // Whatever stood between the key's closing quote and the "=" was passed over above; the "="
    // has to be on the key's own line. The value must begin on that line too, since only blanks
    // are skipped here.
    skipBlanks(state);
    char c = peek(state);
    if (c == '"') return parseString(state);
    // Both integer keywords begin with the same letter, so a failed match falls through to the
    // next test. matchKeyword does not move the cursor; each branch steps over its keyword, 6 or 8
    // characters.
    if ((c == 'u' || c == 'U') && matchKeyword(state, "uint32")) {
        state->cursor += 6;
        return parseUint32(state);
    }
    if ((c == 'u' || c == 'U') && matchKeyword(state, "uint64")) {
        state->cursor += 6;
        return cfgParseUint64(state);
    }
    if ((c == 'b' || c == 'B') && matchKeyword(state, "bytelist")) {
        state->cursor += 8;
        return parseByteList(state);
    }
    printLine(state->line);
    if (cfgIsPrintable(c)) {
        logPrint(0, "Expected '\"', '%s', '%s', or '%s' but found '%c'.\n", "bytelist", "uint32", "uint64", c);
    } else {
        logPrint(0, "Expected '\"', '%s', '%s', or '%s' but found an invalid character.\n", "bytelist", "uint32",
                 "uint64");
    }
    return fail(state, kErrCfgValueSyntax, kLocValueForm);
}

namespace {

// Parses the prepared copy, which the state then owns.
bool parseCopy(char* copy, u32 length) {
    CfgParseState state{};
    state.line = 1;
    // Makes the copy the state's text, so freeState releases it on success and failure alike. If
    // only comments were in it, the length becomes 0 and parseItems succeeds at once.
    prepare(&state, copy, length);
    bool ok = parseItems(&state);
    freeState(&state);
    // On failure the last error is left for the caller to read.
    if (ok) errClear();
    return ok;
}

}  // namespace

bool cfgParse(const char* text, u32 length) {
    if (text == nullptr || length == 0) {
        errSet(kErrCfgNoText, kLocNoText, length);
        return false;
    }
    char* copy = allocateCopy(length);
    if (copy == nullptr) return failNoMemory(1);
    memcpy(copy, text, length);
    return parseCopy(copy, length);
}

bool cfgParsePhys(u64 address, u32 length) {
    if (address == 0 || length == 0) {
        errSet(kErrCfgNoText, kLocNoText, length);
        return false;
    }
    char* copy = allocateCopy(length);
    if (copy == nullptr) return failNoMemory(1);
    // Fills the copy in one read, and everything after it works on the heap copy; later changes at
    // the physical address have no effect on the parse. The missing terminating zero is added by
    // prepare.
    hwPhysRead(address, copy, length);
    return parseCopy(copy, length);
}
