/*
 * Turns a tree of objects into ACPI Machine Language byte code. An object can tell its encoded
 * size, write itself at a given address and say whether it is fit to be written; parents do each
 * of these by asking their children, which they also own and delete. The encoders check neither
 * bounds nor null operands, so amlEncodeRoot asks for validity first, then compares the size with
 * the capacity, and only then encodes. Failed allocations while the tree is built are not reported
 * at once: they leave a null operand or a lost_ flag that turns up in that validity check.
 */
#include "vpci/aml.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"

constexpr u32 kLocInvalidRoot = 0x0912A001;
constexpr u32 kLocCapacity = 0x0912A002;

namespace {

// The largest content for each length of PkgLength. The encoded number counts its own bytes too,
// so the limits lie below the field widths: 62 + 1 = 63 fills 6 bits, 4093 + 2 = 4095 fills 12
// bits, and 0xFFFFC + 3 = 0xFFFFF fills 20 bits.
constexpr u32 kPkgOneByteMax = 62;
constexpr u32 kPkgTwoByteMax = 4093;
constexpr u32 kPkgThreeByteMax = 0xFFFFC;
constexpr u32 kNameSegChars = 4;

void put16(u8* out, u16 value) {
    out[0] = static_cast<u8>(value);
    out[1] = static_cast<u8>(value >> 8);
}

void put32(u8* out, u32 value) {
    for (u32 i = 0; i < 4; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

// The multi-byte form: (n - 1) in bits 6-7 with the low nibble, then the
// rest of the value a byte at a time.
u32 writeLength(u8* out, u32 value, u32 bytes) {
    if (bytes == 1) {
        out[0] = static_cast<u8>(value);
        return 1;
    }
    // For example 102 (0x66) in two bytes: the first is 0x40 | 0x06 = 0x46, the second 0x66 >> 4 =
    // 0x06.
    out[0] = static_cast<u8>(((bytes - 1) << 6) | (value & 0x0F));
    for (u32 i = 1; i < bytes; ++i) out[i] = static_cast<u8>(value >> (4 + 8 * (i - 1)));
    return bytes;
}

bool leadChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return leadChar(c) || (c >= '0' && c <= '9'); }

// One segment of text (up to '.' or the end), padded with '_'. False for an
// empty, too long or badly spelled segment.
bool takeSegment(const char** text, u8* out) {
    const char* p = *text;
    u32 length = 0;
    while (p[length] != '\0' && p[length] != '.') {
        // Checked before the store, so a fifth character is refused without writing past the four
        // bytes of out.
        if (length == kNameSegChars) return false;
        if (!(length == 0 ? leadChar(p[length]) : nameChar(p[length]))) return false;
        out[length] = static_cast<u8>(p[length]);
        ++length;
    }
    if (length == 0) return false;
    for (u32 i = length; i < kNameSegChars; ++i) out[i] = '_';
    *text = p + length;
    return true;
}

// A null operand counts as no bytes here, but the encoders dereference it; operandValid is what
// keeps such an object from being encoded.
u32 operandSize(const AmlObject* operand) { return operand != nullptr ? operand->amlEncodedSize() : 0; }
bool operandValid(const AmlObject* operand) { return operand != nullptr && operand->amlValid(); }

}  // namespace

// ---- PkgLength -------------------------------------------------------------

u32 amlPkgLengthSize(u32 content) {
    if (content <= kPkgOneByteMax) return 1;
    if (content <= kPkgTwoByteMax) return 2;
    if (content <= kPkgThreeByteMax) return 3;
    return 4;
}

// Content is what follows the length field. The field's own size is added before writing, so 100
// bytes of content are recorded as 102.
u32 amlWritePkgLength(u8* out, u32 content) {
    u32 bytes = amlPkgLengthSize(content);
    return writeLength(out, content + bytes, bytes);
}

// A bare value does not count its own bytes, yet it shares the PkgLength thresholds: 63 takes two
// bytes, 0x4F 0x03, which still reads back as 63.
u32 amlValueLengthSize(u32 value) { return amlPkgLengthSize(value); }

u32 amlWriteValueLength(u8* out, u32 value) { return writeLength(out, value, amlValueLengthSize(value)); }

// ---- Term list ---------------------------------------------------------------

AmlTermList::~AmlTermList() {
    ListNode* node = list_.first();
    while (node != list_.end()) {
        // The link is read before the delete, which frees the node that holds it.
        ListNode* next = node->next;
        list_.unlink(node);
        delete static_cast<AmlObject*>(node);
        node = next;
    }
}

// The list takes ownership. A null object is taken as a failed allocation and remembered for good,
// so a caller may append the result of new unchecked and find out from valid().
void AmlTermList::append(AmlObject* object) {
    if (object == nullptr) {
        lost_ = true;
        return;
    }
    list_.append(object);
}

u32 AmlTermList::encodedSize() const {
    u32 size = 0;
    // The cast is there for walking the list; nothing in it is changed.
    CountedList& list = const_cast<CountedList&>(list_);
    for (ListNode* node = list.first(); node != list.end(); node = node->next) {
        size += static_cast<const AmlObject*>(node)->amlEncodedSize();
    }
    return size;
}

u32 AmlTermList::encode(u8* out) const {
    u8* p = out;
    CountedList& list = const_cast<CountedList&>(list_);
    for (ListNode* node = list.first(); node != list.end(); node = node->next) {
        p += static_cast<const AmlObject*>(node)->amlEncode(p);
    }
    return static_cast<u32>(p - out);
}

bool AmlTermList::valid() const {
    if (lost_) return false;
    CountedList& list = const_cast<CountedList&>(list_);
    // Summed in 64 bits and compared after each object, so the total cannot wrap. encodedSize()
    // adds in 32 bits and relies on this check having passed.
    u64 size = 0;
    for (ListNode* node = list.first(); node != list.end(); node = node->next) {
        const AmlObject* object = static_cast<const AmlObject*>(node);
        if (!object->amlValid()) return false;
        size += object->amlEncodedSize();
        if (size > kAmlPkgContentMax) return false;
    }
    return true;
}

u32 amlEncodeRoot(const AmlObject* root, u8* out, u32 capacity, u32* written) {
    *written = 0;
    // On either failure out is untouched and *written stays 0.
    if (root == nullptr || !root->amlValid()) return errSet(kErrVacpi, kLocInvalidRoot, 1);
    u32 size = root->amlEncodedSize();
    if (size > capacity) return errSet(kErrVacpi, kLocCapacity, 2, size, capacity);
    *written = root->amlEncode(out);
    return 0;
}

// ---- Names -----------------------------------------------------------------

void amlNameStringInit(AmlNameString* name, const char* text) {
    u8* out = name->bytes_;
    u32 length = 0;
    // Invalid until the whole text has been accepted: each early return below leaves the name
    // refused, with a length of one byte.
    name->valid_ = false;
    name->length_ = 1;
    out[0] = kAmlZeroOp;
    if (text == nullptr) {
        name->valid_ = true;
        return;
    }
    if (*text == '\\') {
        out[length++] = kAmlRootChar;
        ++text;
    } else {
        while (*text == '^') {
            // Keeps one byte free after the parent prefixes, the least that a name body needs.
            if (length == kAmlNameMaxBytes - 1) return;
            out[length++] = kAmlParentPrefixChar;
            ++text;
        }
    }
    // The segments first into place after a possible two-byte path prefix.
    u8 segments[kAmlNameMaxBytes];
    u32 count = 0;
    while (*text != '\0') {
        // A dot must be followed by another segment: after "_SB." takeSegment finds an empty one
        // and refuses it.
        if (count != 0) {
            if (*text != '.') return;
            ++text;
        }
        if ((count + 1) * kNameSegChars > sizeof(segments)) return;
        if (!takeSegment(&text, segments + count * kNameSegChars)) return;
        ++count;
    }
    // Prefix bytes before the segments: none for a single one, one for a pair, and two for more,
    // the second being the count, which therefore has to fit a byte. With no segments the body is
    // the one-byte NullName, so "\" alone takes two bytes.
    u32 prefix = count == 0 || count == 1 ? 0u : count == 2 ? 1u : 2u;
    u32 body = count == 0 ? 1u : count * kNameSegChars;
    if (length + prefix + body > kAmlNameMaxBytes || count > 0xFF) return;
    if (count == 0) {
        out[length++] = kAmlZeroOp;
    } else {
        if (count == 2) out[length++] = kAmlDualNamePrefix;
        if (count > 2) {
            out[length++] = kAmlMultiNamePrefix;
            out[length++] = static_cast<u8>(count);
        }
        memcpy(out + length, segments, count * kNameSegChars);
        length += count * kNameSegChars;
    }
    name->length_ = length;
    name->valid_ = true;
}

u32 AmlNameString::amlEncode(u8* out) const {
    memcpy(out, bytes_, length_);
    return length_;
}

// ---- Data objects ------------------------------------------------------------

u32 AmlZero::amlEncode(u8* out) const {
    out[0] = kAmlZeroOp;
    return 1;
}

u32 AmlOne::amlEncode(u8* out) const {
    out[0] = kAmlOneOp;
    return 1;
}

u32 AmlByteConst::amlEncode(u8* out) const {
    out[0] = kAmlBytePrefix;
    out[1] = value_;
    return 2;
}

u32 AmlWordConst::amlEncode(u8* out) const {
    out[0] = kAmlWordPrefix;
    put16(out + 1, value_);
    return 3;
}

u32 AmlDWordConst::amlEncode(u8* out) const {
    out[0] = kAmlDWordPrefix;
    put32(out + 1, value_);
    return 5;
}

// Picks the shortest encoding: 0 and 1 are bare opcodes, 0xFF takes two bytes, 0x100 three and
// 0x10000 five. The caller owns the result, which is null when the allocation fails.
AmlObject* amlIntegerNew(u32 value) {
    if (value == 0) return new AmlZero();
    if (value == 1) return new AmlOne();
    if (value < 0x100) return new AmlByteConst(static_cast<u8>(value));
    if (value < 0x10000) return new AmlWordConst(static_cast<u16>(value));
    return new AmlDWordConst(value);
}

AmlString::~AmlString() { free(data_); }

// length_ includes the terminating null, which AML strings carry: "ok" gives 3, and 4 bytes with
// the prefix. The old copy is freed before text is read, so text must not point into it.
void amlStringSetData(AmlString* string, const char* text) {
    free(string->data_);
    string->data_ = nullptr;
    string->length_ = 0;
    if (text == nullptr) return;
    u32 length = static_cast<u32>(strlen(text)) + 1;
    char* copy = static_cast<char*>(malloc(length));
    if (copy == nullptr) return;
    memcpy(copy, text, length);
    string->data_ = copy;
    string->length_ = length;
}

u32 AmlString::amlEncode(u8* out) const {
    out[0] = kAmlStringPrefix;
    if (length_ != 0) memcpy(out + 1, data_, length_);
    return length_ + 1;
}

AmlBuffer::~AmlBuffer() {
    free(data_);
    delete size_;
}

// Sets the members without freeing what they held, so it suits only a buffer that owns nothing
// yet.
void amlBufferInit(AmlBuffer* buffer) {
    buffer->count_ = 0;
    buffer->data_ = nullptr;
    buffer->size_ = new AmlByteConst(0);
    buffer->lost_ = buffer->size_ == nullptr;
}

// Rebuilds the size operand for the present count_, as its width depends on it: 300 bytes need a
// word constant. The content is then 3 + 300 = 303 bytes, and the encoded buffer 1 + 2 + 303 =
// 306.
void amlBufferSetSize(AmlBuffer* buffer) {
    delete buffer->size_;
    // Never Zero or One: the size is always a prefixed constant.
    u32 count = buffer->count_;
    if (count < 0x100) {
        buffer->size_ = new AmlByteConst(static_cast<u8>(count));
    } else if (count < 0x10000) {
        buffer->size_ = new AmlWordConst(static_cast<u16>(count));
    } else {
        buffer->size_ = new AmlDWordConst(count);
    }
    if (buffer->size_ == nullptr) buffer->lost_ = true;
}

void AmlBuffer::setData(const void* bytes, u32 count) {
    free(data_);
    data_ = nullptr;
    count_ = 0;
    // An empty buffer skips malloc, which may return null for zero bytes and would then pass for a
    // failure. bytes is not read in that case.
    if (count != 0) {
        data_ = static_cast<u8*>(malloc(count));
        if (data_ == nullptr) {
            // Stays set even if a later setData succeeds, so the buffer remains invalid.
            lost_ = true;
            return;
        }
        memcpy(data_, bytes, count);
    }
    count_ = count;
    amlBufferSetSize(this);
}

u32 AmlBuffer::content() const { return operandSize(size_) + count_; }

u32 AmlBuffer::amlEncodedSize() const { return 1 + amlPkgLengthSize(content()) + content(); }

u32 AmlBuffer::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlBufferOp;
    p += amlWritePkgLength(p, content());
    p += size_->amlEncode(p);
    if (count_ != 0) memcpy(p, data_, count_);
    p += count_;
    return static_cast<u32>(p - out);
}

bool AmlBuffer::amlValid() const {
    // The 5 is the widest size operand, a prefixed doubleword. Widening count_ first keeps the sum
    // from wrapping near the 32-bit limit.
    return !lost_ && operandValid(size_) && static_cast<u64>(count_) + 5 <= kAmlPkgContentMax;
}

u32 AmlPackage::amlEncodedSize() const { return 1 + amlPkgLengthSize(content()) + content(); }

u32 AmlPackage::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlPackageOp;
    p += amlWritePkgLength(p, content());
    *p++ = static_cast<u8>(elements_.count());
    p += elements_.encode(p);
    return static_cast<u32>(p - out);
}

// The element count is written as a single byte, so it is limited separately from the size of the
// elements.
bool AmlPackage::amlValid() const { return elements_.count() <= kAmlPackageMaxElements && elements_.valid(); }

// ---- Arguments, locals and calls ---------------------------------------------

u32 AmlArg::amlEncode(u8* out) const {
    out[0] = static_cast<u8>(kAmlArg0Op + index_);
    return 1;
}

u32 AmlLocal::amlEncode(u8* out) const {
    out[0] = static_cast<u8>(kAmlLocal0Op + index_);
    return 1;
}

// The arguments follow the name with no count between them; an interpreter takes the number from
// the method's declaration, so the two must agree.
u32 AmlMethodCall::amlEncode(u8* out) const {
    u32 length = name_.amlEncode(out);
    return length + arguments_.encode(out + length);
}

// A call of a method without a name would be the NullName alone.
bool AmlMethodCall::amlValid() const {
    // A size above 1 rules out the NullName; seven is the most arguments an AML method can take.
    return name_.amlValid() && name_.amlEncodedSize() > 1 && arguments_.count() <= 7 && arguments_.valid();
}

// ---- Operators -----------------------------------------------------------------

AmlObject* amlLEqualNew(AmlObject* left, AmlObject* right) {
    // Both operands are handed over whatever happens: if the new object cannot be allocated they
    // are deleted here, so the caller has nothing to release.
    AmlObject* equal = new AmlLEqual(left, right);
    if (equal != nullptr) return equal;
    delete left;
    delete right;
    return nullptr;
}

u32 AmlUnaryOp::amlEncodedSize() const { return 1 + operandSize(operand_); }

u32 AmlUnaryOp::amlEncode(u8* out) const {
    out[0] = opcode_;
    return 1 + operand_->amlEncode(out + 1);
}

AmlBinaryOp::~AmlBinaryOp() {
    delete left_;
    delete right_;
}

u32 AmlBinaryOp::amlEncodedSize() const { return 1 + operandSize(left_) + operandSize(right_); }

u32 AmlBinaryOp::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = opcode_;
    p += left_->amlEncode(p);
    p += right_->amlEncode(p);
    return static_cast<u32>(p - out);
}

bool AmlBinaryOp::amlValid() const { return operandValid(left_) && operandValid(right_); }

AmlTargetOp::~AmlTargetOp() {
    delete left_;
    delete right_;
    delete target_;
}

// A missing target still takes one byte, the NullName that amlEncode writes in its place to say
// that the result is not stored.
u32 AmlTargetOp::amlEncodedSize() const {
    return 1 + operandSize(left_) + operandSize(right_) + (target_ != nullptr ? target_->amlEncodedSize() : 1);
}

u32 AmlTargetOp::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = opcode_;
    p += left_->amlEncode(p);
    p += right_->amlEncode(p);
    if (target_ != nullptr) {
        p += target_->amlEncode(p);
    } else {
        *p++ = kAmlZeroOp;
    }
    return static_cast<u32>(p - out);
}

bool AmlTargetOp::amlValid() const {
    // Unlike the operands, the target may be null.
    return operandValid(left_) && operandValid(right_) && (target_ == nullptr || target_->amlValid());
}

// ---- Containers ------------------------------------------------------------------

u32 AmlContainer::amlEncodedSize() const { return opcodeSize() + amlPkgLengthSize(content()) + content(); }

// The package length covers the head and the terms but not the opcode bytes. encodeHead must
// therefore write exactly the headSize() bytes counted beforehand, or the recorded length would
// not match the data.
u32 AmlContainer::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = opcode_;
    if (opcode_ == kAmlExtOpPrefix) *p++ = extOpcode_;
    p += amlWritePkgLength(p, content());
    p += encodeHead(p);
    p += terms_.encode(p);
    return static_cast<u32>(p - out);
}

bool AmlContainer::amlValid() const {
    // terms_.valid() has to come before encodedSize() below: it bounds the sum, which could
    // otherwise wrap in 32 bits.
    if (!headValid() || !terms_.valid()) return false;
    return static_cast<u64>(headSize()) + terms_.encodedSize() <= kAmlPkgContentMax;
}

u32 AmlMethod::encodeHead(u8* out) const {
    u32 length = name_.amlEncode(out);
    // The argument count occupies the low three bits, hence the mask, and the serialized flag is
    // added beside it.
    out[length] = static_cast<u8>((argCount_ & 7) | (serialized_ ? kAmlMethodSerialized : 0));
    return length + 1;
}

// ---- Named objects -------------------------------------------------------------

void AmlName::setObject(AmlObject* object) {
    delete object_;
    object_ = object;
}

u32 AmlName::amlEncodedSize() const { return 1 + name_.amlEncodedSize() + operandSize(object_); }

u32 AmlName::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlNameOp;
    p += name_.amlEncode(p);
    p += object_->amlEncode(p);
    return static_cast<u32>(p - out);
}

u32 AmlOpRegion::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlExtOpPrefix;
    *p++ = kAmlOpRegionOp;
    p += name_.amlEncode(p);
    *p++ = space_;
    p += offset_.amlEncode(p);
    p += length_.amlEncode(p);
    return static_cast<u32>(p - out);
}

AmlFieldUnit::AmlFieldUnit(const char* name, u32 bitWidth) : bitWidth_(bitWidth) {
    // A width beyond what a PkgLength value can carry cannot be written.
    if (bitWidth > kAmlPkgLengthMax) return;
    // No name means a reserved gap: bits that are skipped, written as a zero byte in place of the
    // four name characters.
    if (name == nullptr) {
        reserved_ = true;
        valid_ = true;
        return;
    }
    u8 segment[kNameSegChars];
    const char* text = name;
    // Exactly one segment is accepted: "PS" is padded to "PS__", while "AB.CD" leaves text at the
    // dot and is refused.
    if (!takeSegment(&text, segment) || *text != '\0') return;
    memcpy(name_, segment, kNameSegChars);
    valid_ = true;
}

u32 AmlFieldUnit::amlEncodedSize() const { return (reserved_ ? 1 : kNameSegChars) + amlValueLengthSize(bitWidth_); }

// An 8-bit named unit takes 4 + 1 bytes. A reserved gap of 100 bits takes three: zero, 0x44 and
// 0x06.
u32 AmlFieldUnit::amlEncode(u8* out) const {
    u32 length = 0;
    if (reserved_) {
        out[length++] = kAmlZeroOp;
    } else {
        memcpy(out, name_, kNameSegChars);
        length = kNameSegChars;
    }
    return length + amlWriteValueLength(out + length, bitWidth_);
}

// The package length is written as one plain byte: the whole size less the two opcode bytes, with
// the length byte itself counted. A four-byte region name, the flags and one five-byte unit make
// 13 bytes, recorded as 11. That form holds only small values, so amlValid limits the total size.
u32 AmlField::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlExtOpPrefix;
    *p++ = kAmlFieldOp;
    *p++ = static_cast<u8>(amlEncodedSize() - 2);
    p += region_.amlEncode(p);
    *p++ = flags_;
    p += units_.encode(p);
    return static_cast<u32>(p - out);
}

bool AmlField::amlValid() const { return region_.amlValid() && units_.valid() && amlEncodedSize() <= kAmlFieldMaxSize; }

AmlCreateDWordField::~AmlCreateDWordField() {
    delete source_;
    delete index_;
}

u32 AmlCreateDWordField::amlEncodedSize() const {
    return 1 + operandSize(source_) + operandSize(index_) + name_.amlEncodedSize();
}

u32 AmlCreateDWordField::amlEncode(u8* out) const {
    u8* p = out;
    *p++ = kAmlCreateDWordFieldOp;
    p += source_->amlEncode(p);
    p += index_->amlEncode(p);
    p += name_.amlEncode(p);
    return static_cast<u32>(p - out);
}

bool AmlCreateDWordField::amlValid() const {
    // The new field needs a real name, so the one-byte NullName is refused although AmlNameString
    // itself accepts it.
    return operandValid(source_) && operandValid(index_) && name_.amlValid() && name_.amlEncodedSize() > 1;
}

// ---- Fixed terms ---------------------------------------------------------------

u32 AmlNotifyBattery::amlEncode(u8* out) const {
    // A fixed Notify of \_SB_.BAT0 with the value 0x80, so the table has to define a device under
    // that very path.
    static const u8 kBytes[13] = {kAmlNotifyOp, kAmlRootChar, kAmlDualNamePrefix, '_', 'S', 'B', '_', 'B', 'A',
                                  'T',          '0',          kAmlBytePrefix,     0x80};
    memcpy(out, kBytes, sizeof(kBytes));
    return sizeof(kBytes);
}

u32 AmlBatteryStatusCopy::amlEncode(u8* out) const {
    u8* p = out;
    for (u8 i = 0; i < 4; ++i) {
        // One pass stores BSTi into element i of NBST; i gives both the digit of the name and the
        // index constant. The closing zero is the null target of Index, whose result serves
        // directly as the destination of the store. The names carry no root character, so they are
        // resolved from the enclosing scope.
        const u8 store[13] = {kAmlStoreOp,    'B', 'S',       'T', static_cast<u8>('0' + i),
                              kAmlIndexOp,    'N', 'B',       'S', 'T',
                              kAmlBytePrefix, i,   kAmlZeroOp};
        memcpy(p, store, sizeof(store));
        p += sizeof(store);
    }
    // Comes after the four copies, so SIGN receives the code once the elements are in place. The
    // whole sequence is 4 * 13 + 7 = 59 bytes.
    const u8 sign[7] = {kAmlStoreOp, kAmlBytePrefix, code_, 'S', 'I', 'G', 'N'};
    memcpy(p, sign, sizeof(sign));
    p += sizeof(sign);
    return static_cast<u32>(p - out);
}
