// The AML generator behind the guest's DSDT: a tree of term objects, one
// class per construct the tables need, each of which knows the length of its
// own encoding and writes its own bytes. Where the grammar allows several
// encodings the choice is fixed here (PkgLength of the fewest bytes, integer
// classes chosen by the builder), so that the same tree always gives the
// same bytes.
//
// A container owns what it holds: deleting a root deletes the whole tree.
// Allocation failures and malformed input (a name segment of five
// characters, a Field beyond its one-byte PkgLength, a missing operand) are
// not reported where they happen: amlValid() on the root answers false and
// amlEncodeRoot refuses to write.
#pragma once

#include "kernel/kit/counted_list.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

// Recorded when a tree cannot be encoded (and by the table builder).
constexpr u32 kErrVacpi = 138;

// ---- Opcodes ---------------------------------------------------------------

constexpr u8 kAmlZeroOp = 0x00;
constexpr u8 kAmlOneOp = 0x01;
constexpr u8 kAmlNameOp = 0x08;
constexpr u8 kAmlBytePrefix = 0x0A;
constexpr u8 kAmlWordPrefix = 0x0B;
constexpr u8 kAmlDWordPrefix = 0x0C;
constexpr u8 kAmlStringPrefix = 0x0D;
constexpr u8 kAmlScopeOp = 0x10;
constexpr u8 kAmlBufferOp = 0x11;
constexpr u8 kAmlPackageOp = 0x12;
constexpr u8 kAmlMethodOp = 0x14;
constexpr u8 kAmlDualNamePrefix = 0x2E;
constexpr u8 kAmlMultiNamePrefix = 0x2F;
constexpr u8 kAmlExtOpPrefix = 0x5B;
constexpr u8 kAmlRootChar = 0x5C;
constexpr u8 kAmlParentPrefixChar = 0x5E;
constexpr u8 kAmlLocal0Op = 0x60;
constexpr u8 kAmlArg0Op = 0x68;
constexpr u8 kAmlStoreOp = 0x70;
constexpr u8 kAmlAddOp = 0x72;
constexpr u8 kAmlIncrementOp = 0x75;
constexpr u8 kAmlShiftLeftOp = 0x79;
constexpr u8 kAmlAndOp = 0x7B;
constexpr u8 kAmlOrOp = 0x7D;
constexpr u8 kAmlDerefOfOp = 0x83;
constexpr u8 kAmlNotifyOp = 0x86;
constexpr u8 kAmlSizeOfOp = 0x87;
constexpr u8 kAmlIndexOp = 0x88;
constexpr u8 kAmlCreateDWordFieldOp = 0x8A;
constexpr u8 kAmlLOrOp = 0x91;
constexpr u8 kAmlLNotOp = 0x92;
constexpr u8 kAmlLEqualOp = 0x93;
constexpr u8 kAmlLGreaterOp = 0x94;
constexpr u8 kAmlLLessOp = 0x95;
constexpr u8 kAmlIfOp = 0xA0;
constexpr u8 kAmlElseOp = 0xA1;
constexpr u8 kAmlWhileOp = 0xA2;
constexpr u8 kAmlReturnOp = 0xA4;
// Second bytes after kAmlExtOpPrefix.
constexpr u8 kAmlOpRegionOp = 0x80;
constexpr u8 kAmlFieldOp = 0x81;
constexpr u8 kAmlDeviceOp = 0x82;

// Largest value a PkgLength can carry (28 bits) and the largest content it
// can cover with its own four bytes.
constexpr u32 kAmlPkgLengthMax = 0x0FFFFFFF;
constexpr u32 kAmlPkgContentMax = kAmlPkgLengthMax - 4;
// A Field writes one PkgLength byte, so it encodes in at most this many bytes.
constexpr u32 kAmlFieldMaxSize = 65;
constexpr u32 kAmlPackageMaxElements = 255;
// Encoded NameString bytes an object keeps inline: a few prefixes and up to
// eight segments, more than any table path needs.
constexpr u32 kAmlNameMaxBytes = 40;

// ---- PkgLength -------------------------------------------------------------

// Bytes of the PkgLength in front of `content` bytes: 1 up to 62, 2 up to
// 4093, 3 up to 0xFFFFC, else 4.
u32 amlPkgLengthSize(u32 content);
// Writes the PkgLength of `content` bytes and returns its size.
u32 amlWritePkgLength(u8* out, u32 content);
// A PkgLength whose value is `value` itself (field-unit widths): one byte up
// to 62, else the multi-byte form with the bytes not added.
u32 amlValueLengthSize(u32 value);
u32 amlWriteValueLength(u8* out, u32 value);

// ---- The object base and the term list -------------------------------------

class AmlNameString;
class AmlString;
class AmlBuffer;
class AmlObject;
void amlNameStringInit(AmlNameString* name, const char* text);
void amlStringSetData(AmlString* string, const char* text);
void amlBufferInit(AmlBuffer* buffer);
// Replaces the size object by the smallest constant for the byte count.
void amlBufferSetSize(AmlBuffer* buffer);
// An LEqual over left and right; when it cannot be allocated, both are
// deleted and the result is null (which leaves the enclosing tree invalid).
AmlObject* amlLEqualNew(AmlObject* left, AmlObject* right);

class AmlObject : public KitObject, public ListNode {
public:
    virtual u32 amlEncodedSize() const = 0;
    // Writes exactly amlEncodedSize() bytes at out and returns that count.
    virtual u32 amlEncode(u8* out) const = 0;
    // The subtree can be encoded: every operand there, every name and
    // length within what its encoding can hold.
    virtual bool amlValid() const = 0;
};

// The children of a container in append order. The list owns them.
class AmlTermList {
public:
    AmlTermList() = default;
    AmlTermList(const AmlTermList&) = delete;
    AmlTermList& operator=(const AmlTermList&) = delete;
    ~AmlTermList();

    // A null object (a failed allocation) makes the list invalid.
    void append(AmlObject* object);
    u32 count() const { return list_.count(); }
    u32 encodedSize() const;
    u32 encode(u8* out) const;
    bool valid() const;

private:
    CountedList list_;
    bool lost_ = false;
};

// 0 with *written set, or error 138 with nothing written when the tree is
// invalid or does not fit in capacity bytes.
u32 amlEncodeRoot(const AmlObject* root, u8* out, u32 capacity, u32* written);

// ---- Names -----------------------------------------------------------------

// A NameString from text: an optional '\' or run of '^', then segments of
// one to four characters separated by '.', each padded with '_' on the right.
// No segment gives the NullName, two a DualNamePath, more a MultiNamePath.
class AmlNameString : public AmlObject {
public:
    explicit AmlNameString(const char* text = nullptr) { amlNameStringInit(this, text); }
    u32 amlEncodedSize() const override { return length_; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return valid_; }

    friend void amlNameStringInit(AmlNameString* name, const char* text);

private:
    u8 bytes_[kAmlNameMaxBytes] = {};
    u32 length_ = 0;
    bool valid_ = false;
};

// ---- Data objects ------------------------------------------------------------

class AmlZero : public AmlObject {
public:
    u32 amlEncodedSize() const override { return 1; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }
};

class AmlOne : public AmlObject {
public:
    u32 amlEncodedSize() const override { return 1; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }
};

class AmlByteConst : public AmlObject {
public:
    explicit AmlByteConst(u8 value) : value_(value) {}
    u32 amlEncodedSize() const override { return 2; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }

private:
    u8 value_;
};

class AmlWordConst : public AmlObject {
public:
    explicit AmlWordConst(u16 value) : value_(value) {}
    u32 amlEncodedSize() const override { return 3; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }

private:
    u16 value_;
};

class AmlDWordConst : public AmlObject {
public:
    explicit AmlDWordConst(u32 value) : value_(value) {}
    u32 amlEncodedSize() const override { return 5; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }

private:
    u32 value_;
};

// The smallest integer object for value: Zero, One, Byte, Word or DWord.
AmlObject* amlIntegerNew(u32 value);

class AmlString : public AmlObject {
public:
    explicit AmlString(const char* text = nullptr) { amlStringSetData(this, text); }
    ~AmlString() override;
    u32 amlEncodedSize() const override { return length_ + 1; }
    u32 amlEncode(u8* out) const override;
    // A string without text (or whose copy failed) has no NUL to write.
    bool amlValid() const override { return length_ != 0; }

    friend void amlStringSetData(AmlString* string, const char* text);

private:
    char* data_ = nullptr;
    u32 length_ = 0;  // with the NUL
};

class AmlBuffer : public AmlObject {
public:
    AmlBuffer() { amlBufferInit(this); }
    ~AmlBuffer() override;
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

    // Copies count bytes and sizes the size object for them.
    void setData(const void* bytes, u32 count);
    u32 count() const { return count_; }

    friend void amlBufferInit(AmlBuffer* buffer);
    friend void amlBufferSetSize(AmlBuffer* buffer);

private:
    u32 content() const;
    u32 count_ = 0;
    u8* data_ = nullptr;
    AmlObject* size_ = nullptr;
    bool lost_ = false;
};

class AmlPackage : public AmlObject {
public:
    void append(AmlObject* element) { elements_.append(element); }
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    u32 content() const { return 1 + elements_.encodedSize(); }
    AmlTermList elements_;
};

// ---- Arguments, locals and calls ---------------------------------------------

class AmlArg : public AmlObject {
public:
    explicit AmlArg(u8 index) : index_(index) {}
    u32 amlEncodedSize() const override { return 1; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return index_ <= 6; }

private:
    u8 index_;
};

class AmlLocal : public AmlObject {
public:
    explicit AmlLocal(u8 index) : index_(index) {}
    u32 amlEncodedSize() const override { return 1; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return index_ <= 7; }

private:
    u8 index_;
};

class AmlMethodCall : public AmlObject {
public:
    explicit AmlMethodCall(const char* name) : name_(name) {}
    void append(AmlObject* argument) { arguments_.append(argument); }
    u32 amlEncodedSize() const override { return name_.amlEncodedSize() + arguments_.encodedSize(); }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    AmlNameString name_;
    AmlTermList arguments_;
};

// ---- Operators -----------------------------------------------------------------

// Opcode and one operand.
class AmlUnaryOp : public AmlObject {
public:
    AmlUnaryOp(u8 opcode, AmlObject* operand) : opcode_(opcode), operand_(operand) {}
    ~AmlUnaryOp() override { delete operand_; }
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return operand_ != nullptr && operand_->amlValid(); }

private:
    u8 opcode_;
    AmlObject* operand_;
};

// Opcode and two operands.
class AmlBinaryOp : public AmlObject {
public:
    AmlBinaryOp(u8 opcode, AmlObject* left, AmlObject* right) : opcode_(opcode), left_(left), right_(right) {}
    ~AmlBinaryOp() override;
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    u8 opcode_;
    AmlObject* left_;
    AmlObject* right_;
};

// Opcode, two operands and a target; without a target the NullName 0x00.
class AmlTargetOp : public AmlObject {
public:
    AmlTargetOp(u8 opcode, AmlObject* left, AmlObject* right, AmlObject* target)
        : opcode_(opcode), left_(left), right_(right), target_(target) {}
    ~AmlTargetOp() override;
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    u8 opcode_;
    AmlObject* left_;
    AmlObject* right_;
    AmlObject* target_;
};

class AmlReturn : public AmlUnaryOp {
public:
    explicit AmlReturn(AmlObject* operand) : AmlUnaryOp(kAmlReturnOp, operand) {}
};
class AmlDerefOf : public AmlUnaryOp {
public:
    explicit AmlDerefOf(AmlObject* operand) : AmlUnaryOp(kAmlDerefOfOp, operand) {}
};
class AmlIncrement : public AmlUnaryOp {
public:
    explicit AmlIncrement(AmlObject* operand) : AmlUnaryOp(kAmlIncrementOp, operand) {}
};
class AmlSizeOf : public AmlUnaryOp {
public:
    explicit AmlSizeOf(AmlObject* operand) : AmlUnaryOp(kAmlSizeOfOp, operand) {}
};
class AmlLNot : public AmlUnaryOp {
public:
    explicit AmlLNot(AmlObject* operand) : AmlUnaryOp(kAmlLNotOp, operand) {}
};
class AmlStore : public AmlBinaryOp {
public:
    AmlStore(AmlObject* source, AmlObject* target) : AmlBinaryOp(kAmlStoreOp, source, target) {}
};
class AmlLOr : public AmlBinaryOp {
public:
    AmlLOr(AmlObject* left, AmlObject* right) : AmlBinaryOp(kAmlLOrOp, left, right) {}
};
class AmlLEqual : public AmlBinaryOp {
public:
    AmlLEqual(AmlObject* left, AmlObject* right) : AmlBinaryOp(kAmlLEqualOp, left, right) {}
};
class AmlLGreater : public AmlBinaryOp {
public:
    AmlLGreater(AmlObject* left, AmlObject* right) : AmlBinaryOp(kAmlLGreaterOp, left, right) {}
};
class AmlLLess : public AmlBinaryOp {
public:
    AmlLLess(AmlObject* left, AmlObject* right) : AmlBinaryOp(kAmlLLessOp, left, right) {}
};
// LNotEqual has no opcode of its own: LNot over an owned LEqual.
class AmlLNotEqual : public AmlLNot {
public:
    AmlLNotEqual(AmlObject* left, AmlObject* right) : AmlLNot(amlLEqualNew(left, right)) {}
};
// Index (source, index) with the NullName target.
class AmlIndex : public AmlTargetOp {
public:
    AmlIndex(AmlObject* source, AmlObject* index) : AmlTargetOp(kAmlIndexOp, source, index, nullptr) {}
};
class AmlAnd : public AmlTargetOp {
public:
    AmlAnd(AmlObject* left, AmlObject* right, AmlObject* target) : AmlTargetOp(kAmlAndOp, left, right, target) {}
};
class AmlOr : public AmlTargetOp {
public:
    AmlOr(AmlObject* left, AmlObject* right, AmlObject* target) : AmlTargetOp(kAmlOrOp, left, right, target) {}
};
class AmlAdd : public AmlTargetOp {
public:
    AmlAdd(AmlObject* left, AmlObject* right, AmlObject* target) : AmlTargetOp(kAmlAddOp, left, right, target) {}
};
class AmlShiftLeft : public AmlTargetOp {
public:
    AmlShiftLeft(AmlObject* left, AmlObject* right, AmlObject* target)
        : AmlTargetOp(kAmlShiftLeftOp, left, right, target) {}
};

// ---- Containers ------------------------------------------------------------------

// Opcode (one byte, or two after the extension prefix), PkgLength, a head the
// subclass writes, then the terms in order.
class AmlContainer : public AmlObject {
public:
    void append(AmlObject* term) { terms_.append(term); }
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

protected:
    AmlContainer(u8 opcode, u8 extOpcode) : opcode_(opcode), extOpcode_(extOpcode) {}
    virtual u32 headSize() const = 0;
    virtual u32 encodeHead(u8* out) const = 0;
    virtual bool headValid() const = 0;

private:
    u32 opcodeSize() const { return opcode_ == kAmlExtOpPrefix ? 2u : 1u; }
    u32 content() const { return headSize() + terms_.encodedSize(); }
    u8 opcode_;
    u8 extOpcode_;
    AmlTermList terms_;
};

// If and While: the predicate is the head.
class AmlPredicated : public AmlContainer {
public:
    ~AmlPredicated() override { delete predicate_; }

protected:
    AmlPredicated(u8 opcode, AmlObject* predicate) : AmlContainer(opcode, 0), predicate_(predicate) {}
    u32 headSize() const override { return predicate_ != nullptr ? predicate_->amlEncodedSize() : 0; }
    u32 encodeHead(u8* out) const override { return predicate_->amlEncode(out); }
    bool headValid() const override { return predicate_ != nullptr && predicate_->amlValid(); }

private:
    AmlObject* predicate_;
};

class AmlIf : public AmlPredicated {
public:
    explicit AmlIf(AmlObject* predicate) : AmlPredicated(kAmlIfOp, predicate) {}
};
class AmlWhile : public AmlPredicated {
public:
    explicit AmlWhile(AmlObject* predicate) : AmlPredicated(kAmlWhileOp, predicate) {}
};
// Follows its If in the same term list.
class AmlElse : public AmlContainer {
public:
    AmlElse() : AmlContainer(kAmlElseOp, 0) {}

protected:
    u32 headSize() const override { return 0; }
    u32 encodeHead(u8*) const override { return 0; }
    bool headValid() const override { return true; }
};

// Scope and Device: the NameString is the head.
class AmlNamedContainer : public AmlContainer {
protected:
    AmlNamedContainer(u8 opcode, u8 extOpcode, const char* name) : AmlContainer(opcode, extOpcode), name_(name) {}
    u32 headSize() const override { return name_.amlEncodedSize(); }
    u32 encodeHead(u8* out) const override { return name_.amlEncode(out); }
    bool headValid() const override { return name_.amlValid(); }

private:
    AmlNameString name_;
};

class AmlScope : public AmlNamedContainer {
public:
    explicit AmlScope(const char* name) : AmlNamedContainer(kAmlScopeOp, 0, name) {}
};
class AmlDevice : public AmlNamedContainer {
public:
    explicit AmlDevice(const char* name) : AmlNamedContainer(kAmlExtOpPrefix, kAmlDeviceOp, name) {}
};

// MethodFlags: argument count in bits 0-2, serialized in bit 3.
constexpr u8 kAmlMethodSerialized = 0x08;

class AmlMethod : public AmlContainer {
public:
    AmlMethod(const char* name, u32 argCount, bool serialized)
        : AmlContainer(kAmlMethodOp, 0), name_(name), argCount_(argCount), serialized_(serialized) {}

protected:
    u32 headSize() const override { return name_.amlEncodedSize() + 1; }
    u32 encodeHead(u8* out) const override;
    bool headValid() const override { return name_.amlValid() && argCount_ <= 7; }

private:
    AmlNameString name_;
    u32 argCount_;
    bool serialized_;
};

// ---- Named objects -------------------------------------------------------------

// Name (name, object); the object may be attached after construction.
class AmlName : public AmlObject {
public:
    explicit AmlName(const char* name, AmlObject* object = nullptr) : name_(name), object_(object) {}
    ~AmlName() override { delete object_; }
    // Replaces (and deletes) an earlier object.
    void setObject(AmlObject* object);
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return name_.amlValid() && object_ != nullptr && object_->amlValid(); }

private:
    AmlNameString name_;
    AmlObject* object_;
};

// Region spaces of OperationRegion.
constexpr u8 kAmlSpaceMemory = 0x00;
constexpr u8 kAmlSpaceIo = 0x01;
constexpr u8 kAmlSpacePciConfig = 0x02;
constexpr u8 kAmlSpaceEc = 0x03;

class AmlOpRegion : public AmlObject {
public:
    AmlOpRegion(const char* name, u8 space, u32 offset, u16 length)
        : name_(name), space_(space), offset_(offset), length_(length) {}
    u32 amlEncodedSize() const override { return name_.amlEncodedSize() + 11; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return name_.amlValid(); }

private:
    AmlNameString name_;
    u8 space_;
    AmlDWordConst offset_;
    AmlWordConst length_;
};

// One unit of a Field: four name characters and a bit width; without a
// name a reserved gap (0x00 and the width).
class AmlFieldUnit : public AmlObject {
public:
    AmlFieldUnit(const char* name, u32 bitWidth);
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return valid_; }

private:
    char name_[4] = {};
    bool reserved_ = false;
    bool valid_ = false;
    u32 bitWidth_;
};

// Field access types and update rules of the flags byte.
constexpr u8 kAmlFieldAnyAcc = 0x00;
constexpr u8 kAmlFieldByteAcc = 0x01;
constexpr u8 kAmlFieldWordAcc = 0x02;
constexpr u8 kAmlFieldDWordAcc = 0x03;
constexpr u8 kAmlFieldLock = 0x10;
constexpr u8 kAmlFieldWriteAsZeros = 0x40;

class AmlField : public AmlObject {
public:
    AmlField(const char* region, u8 flags) : region_(region), flags_(flags) {}
    void append(AmlFieldUnit* unit) { units_.append(unit); }
    u32 amlEncodedSize() const override { return region_.amlEncodedSize() + units_.encodedSize() + 4; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    AmlNameString region_;
    u8 flags_;
    AmlTermList units_;
};

class AmlCreateDWordField : public AmlObject {
public:
    AmlCreateDWordField(AmlObject* source, AmlObject* index, const char* name)
        : source_(source), index_(index), name_(name) {}
    ~AmlCreateDWordField() override;
    u32 amlEncodedSize() const override;
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override;

private:
    AmlObject* source_;
    AmlObject* index_;
    AmlNameString name_;
};

// ---- Fixed terms ---------------------------------------------------------------

// Notify (\_SB.BAT0, 0x80).
class AmlNotifyBattery : public AmlObject {
public:
    u32 amlEncodedSize() const override { return 13; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }
};

// Store (BSTi, Index (NBST, i)) for i = 0..3, then Store (code, SIGN).
class AmlBatteryStatusCopy : public AmlObject {
public:
    explicit AmlBatteryStatusCopy(u8 code) : code_(code) {}
    u32 amlEncodedSize() const override { return 59; }
    u32 amlEncode(u8* out) const override;
    bool amlValid() const override { return true; }

private:
    u8 code_;
};
