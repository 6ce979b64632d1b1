// The AML encoder against golden bytes: PkgLength at each width boundary,
// names with prefixes and paths, integers at their size limits, buffers,
// packages, methods, operators, If/Else, fields and the fixed terms; and the
// refusals of what cannot be encoded.
#include "vpci/aml.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<u8>;

// Encodes a tree through the root entry and checks that the size query
// agrees with what was written.
Bytes encode(const AmlObject& object) {
    // Sixteen spare bytes filled with 0xEE follow the expected size, so an encoder that writes
    // more than it announced shows up as a changed byte at out[written].
    Bytes out(object.amlEncodedSize() + 16, 0xEE);
    u32 written = 0;
    // The checks here are non-fatal and the function returns a value, so after a failed encode the
    // caller still gets a result and goes on to compare it with its golden bytes.
    EXPECT_EQ(amlEncodeRoot(&object, out.data(), static_cast<u32>(out.size()), &written), 0u);
    EXPECT_EQ(written, object.amlEncodedSize());
    EXPECT_EQ(out[written], 0xEE) << "wrote past its size";
    out.resize(written);
    return out;
}

// Joins byte runs in order, so that an expected value can mix raw opcodes with readable
// four-character names.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Takes the characters without the terminating NUL; a test that expects the NUL adds 0x00 itself.
Bytes text(const char* chars) { return Bytes(chars, chars + strlen(chars)); }

TEST(AmlPkgLengthTest, WidthBoundariesGiveTheDocumentedBytes) {
    struct Case {
        // Byte count after the PkgLength. The encoded value also counts the PkgLength's own bytes,
        // so it is larger than this by one to four.
        u32 content;
        Bytes bytes;
    };
    // Content 62 gives 62 + 1 = 63, the last value that fits one byte (0x3F). Content 63 needs two
    // bytes and so encodes 65 = 0x041: the lead byte holds the count of following bytes in its top
    // two bits and the low nibble 1, and the next byte holds 0x04. The values 64, 4096 and
    // 0x100000 can never appear, because growing the field also adds to the length.
    const Case cases[] = {
        {0, {0x01}},
        {62, {0x3F}},
        {63, {0x41, 0x04}},
        {4093, {0x4F, 0xFF}},
        {4094, {0x81, 0x00, 0x01}},
        {0xFFFFC, {0x8F, 0xFF, 0xFF}},
        {0xFFFFD, {0xC1, 0x00, 0x00, 0x01}},
        {kAmlPkgContentMax, {0xCF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        u8 out[4] = {};
        // Fatal on purpose: the comparison below reads as many bytes from the four-byte array as
        // the row expects, which only makes sense once both functions agree on that width.
        ASSERT_EQ(amlPkgLengthSize(c.content), c.bytes.size()) << c.content;
        ASSERT_EQ(amlWritePkgLength(out, c.content), c.bytes.size()) << c.content;
        EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes) << c.content;
    }
}

TEST(AmlNameStringTest, PrefixesSegmentsAndPathsEncodeAsTheGrammarSays) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    // Short segments are padded with underscores to four characters. One segment stands alone, two
    // are led by 0x2E, and three or more by 0x2F and a count byte. Root and parent prefixes come
    // before that lead byte, and a prefix with no segment, or no text at all, ends in the null
    // name 0x00.
    const Case cases[] = {
        {nullptr, {0x00}},
        {"", {0x00}},
        {"_S5", text("_S5_")},
        {"AC", text("AC__")},
        {"PCI0", text("PCI0")},
        {"\\_SB", cat({{0x5C}, text("_SB_")})},
        {"^^X", cat({{0x5E, 0x5E}, text("X___")})},
        {"\\", {0x5C, 0x00}},
        {"^", {0x5E, 0x00}},
        {"\\_SB.PCI0", cat({{0x5C, 0x2E}, text("_SB_PCI0")})},
        {"^PCI0.SMB0", cat({{0x5E, 0x2E}, text("PCI0SMB0")})},
        {"_SB.PCI0.LPC", cat({{0x2F, 0x03}, text("_SB_PCI0LPC_")})},
        {"\\_SB.PCI0.SUB1.MTH1", cat({{0x5C, 0x2F, 0x04}, text("_SB_PCI0SUB1MTH1")})},
    };
    for (const Case& c : cases) {
        AmlNameString name(c.text);
        EXPECT_EQ(encode(name), c.bytes) << (c.text != nullptr ? c.text : "(none)");
    }
}

TEST(AmlNameStringTest, NamesTheGrammarCannotCarryAreInvalid) {
    // In order: a segment over four characters, lower case, a leading digit, an empty segment in
    // the middle, at the end and at the start, a parent prefix after the root, a doubled root, a
    // character outside the set, and a path of ten segments.
    const char* const bad[] = {"ABCDE", "_sb",  "1ABC",  "A..B", "A.",
                               ".A",    "\\^A", "\\\\A", "A-B",  "A.B.C.D.E.F.G.H.I.J"};
    for (const char* name : bad) {
        AmlNameString string(name);
        EXPECT_FALSE(string.amlValid()) << name;
        u8 out[64];
        // Starts at a nonzero value so that the later check proves a refusal resets the count
        // instead of leaving it alone.
        u32 written = 99;
        EXPECT_EQ(amlEncodeRoot(&string, out, sizeof(out), &written), kErrVacpi) << name;
        EXPECT_EQ(written, 0u);
    }
}

TEST(AmlIntegerTest, SmallestConstantAtEachSizeBoundary) {
    struct Case {
        u32 value;
        Bytes bytes;
    };
    // Zero and one are single opcodes with no data. Other values take a prefix (0x0A, 0x0B or
    // 0x0C) and the fewest of one, two or four bytes that hold them, low byte first, so 0x100
    // becomes 0x0B, 0x00, 0x01.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {2, {0x0A, 0x02}},
        {0xFF, {0x0A, 0xFF}},
        {0x100, {0x0B, 0x00, 0x01}},
        {0xFFFF, {0x0B, 0xFF, 0xFF}},
        {0x10000, {0x0C, 0x00, 0x00, 0x01, 0x00}},
        {0xFFFFFFFF, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        AmlObject* integer = amlIntegerNew(c.value);
        ASSERT_NE(integer, nullptr);
        EXPECT_EQ(encode(*integer), c.bytes) << c.value;
        // amlIntegerNew returns a heap object that the caller must delete, whichever class it
        // picked for the value.
        delete integer;
    }
    // The fixed-width classes keep their width whatever the value.
    EXPECT_EQ(encode(AmlByteConst(0)), Bytes({0x0A, 0x00}));
    EXPECT_EQ(encode(AmlWordConst(1)), Bytes({0x0B, 0x01, 0x00}));
    EXPECT_EQ(encode(AmlDWordConst(0x12345678)), Bytes({0x0C, 0x78, 0x56, 0x34, 0x12}));
}

TEST(AmlStringTest, TextWithItsNulAndNoTextRefused) {
    EXPECT_EQ(encode(AmlString("SMBUS01")), cat({{0x0D}, text("SMBUS01"), {0x00}}));
    EXPECT_EQ(encode(AmlString("")), Bytes({0x0D, 0x00}));
    // Having no text differs from having empty text: the empty string above encodes to two bytes,
    // while this object still answers the size query but is not valid until text is set.
    AmlString none;
    EXPECT_EQ(none.amlEncodedSize(), 1u);
    EXPECT_FALSE(none.amlValid());
    AmlString later;
    amlStringSetData(&later, "AB");
    EXPECT_EQ(encode(later), Bytes({0x0D, 'A', 'B', 0x00}));
}

// The buffer's head (opcode, PkgLength, size object) for byte counts on
// both sides of each PkgLength and size-object width.
TEST(AmlBufferTest, HeadAtEachLengthAndSizeBoundary) {
    struct Case {
        u32 count;
        Bytes head;
    };
    // The PkgLength covers itself, the size object and the data. For 60 bytes that is 1 + 2 + 60 =
    // 63, still one byte; for 61 it is 2 + 2 + 61 = 65, giving 0x41, 0x04. The two widths change
    // independently: at 0x10000 only the size object grows, from a word to a dword, so the total
    // is 3 + 5 + 0x10000 = 0x10008.
    const Case cases[] = {
        {0, {0x11, 0x03, 0x0A, 0x00}},
        {16, {0x11, 0x13, 0x0A, 0x10}},
        {60, {0x11, 0x3F, 0x0A, 0x3C}},
        {61, {0x11, 0x41, 0x04, 0x0A, 0x3D}},
        {300, {0x11, 0x41, 0x13, 0x0B, 0x2C, 0x01}},
        {4090, {0x11, 0x4F, 0xFF, 0x0B, 0xFA, 0x0F}},
        {4091, {0x11, 0x81, 0x00, 0x01, 0x0B, 0xFB, 0x0F}},
        {0xFFFF, {0x11, 0x85, 0x00, 0x10, 0x0B, 0xFF, 0xFF}},
        {0x10000, {0x11, 0x88, 0x00, 0x10, 0x0C, 0x00, 0x00, 0x01, 0x00}},
        {0xFFFF7, {0x11, 0x8F, 0xFF, 0xFF, 0x0C, 0xF7, 0xFF, 0x0F, 0x00}},
        {0xFFFF8, {0x11, 0xC1, 0x00, 0x00, 0x01, 0x0C, 0xF8, 0xFF, 0x0F, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes data(c.count);
        // Seven is odd, so the pattern runs through all 256 byte values before it repeats, and a
        // shifted or dropped byte breaks the comparison.
        for (u32 i = 0; i < c.count; ++i) data[i] = static_cast<u8>(i * 7 + 3);
        AmlBuffer buffer;
        buffer.setData(data.data(), c.count);
        Bytes out = encode(buffer);
        ASSERT_EQ(out.size(), c.head.size() + c.count) << c.count;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head) << c.count;
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.head.size()), out.end()), data) << c.count;
    }
}

TEST(AmlPackageTest, CountByteAndPkgLengthAroundTheOneByteLimit) {
    AmlPackage empty;
    EXPECT_EQ(encode(empty), Bytes({0x12, 0x02, 0x00}));

    // Elements of 61 bytes make L = 62, of 62 bytes L = 63.
    for (u32 elementBytes : {61u, 62u}) {
        // The one-byte element count is part of the content. With 61 element bytes the PkgLength
        // is 1 + 1 + 61 = 63 and fits one byte; with 62 it is 2 + 1 + 62 = 65 and takes two.
        AmlPackage package;
        Bytes elements;
        for (u32 i = 0; i < elementBytes / 2; ++i) {
            package.append(new AmlByteConst(static_cast<u8>(i)));
            elements.insert(elements.end(), {0x0A, static_cast<u8>(i)});
        }
        // An odd total needs one single-byte element after the two-byte ones. Both rounds thus
        // hold 31 elements (30 + 1 and 31), and just the byte length differs between them.
        if (elementBytes % 2 != 0) {
            package.append(new AmlOne());
            elements.push_back(0x01);
        }
        u8 count = static_cast<u8>(elementBytes / 2 + elementBytes % 2);
        Bytes head = elementBytes == 61 ? Bytes({0x12, 0x3F, count}) : Bytes({0x12, 0x41, 0x04, count});
        EXPECT_EQ(encode(package), cat({head, elements})) << elementBytes;
    }

    // Appending past the limit is not refused at the call; the package takes the element and
    // reports the problem through amlValid.
    AmlPackage full;
    for (u32 i = 0; i < kAmlPackageMaxElements; ++i) full.append(new AmlZero());
    EXPECT_TRUE(full.amlValid());
    full.append(new AmlZero());
    EXPECT_FALSE(full.amlValid()) << "a count beyond one byte";
}

TEST(AmlMethodTest, FlagsBodyAndPkgLength) {
    struct Case {
        u32 args;
        bool serialized;
        u8 flags;
    };
    // The argument count sits in the low three bits and the serialized flag is 0x08, so one
    // argument and serialized gives 0x09. Eight arguments cannot fit in those bits, which is why
    // the method below is invalid.
    const Case cases[] = {{0, false, 0x00}, {3, false, 0x03}, {1, true, 0x09}, {7, true, 0x0F}};
    for (const Case& c : cases) {
        AmlMethod method("_STA", c.args, c.serialized);
        method.append(new AmlReturn(new AmlByteConst(0x0F)));
        // The length 0x09 is 1 for itself, 4 for the name, 1 for the flags and 3 for the Return
        // with its byte constant.
        EXPECT_EQ(encode(method), cat({{0x14, 0x09}, text("_STA"), {c.flags, 0xA4, 0x0A, 0x0F}})) << c.args;
    }
    AmlMethod tooMany("M8__", 8, false);
    EXPECT_FALSE(tooMany.amlValid());
}

TEST(AmlOperatorTest, EveryOperatorWritesItsOpcodeAndOperandsInOrder) {
    struct Case {
        AmlObject* object;
        Bytes bytes;
    };
    // Arguments encode as 0x68 plus their index and locals as 0x60 plus theirs. An absent target
    // is written as the null name 0x00, as the Index, Add and ShiftLeft rows show. LNotEqual has
    // no opcode of its own and is written as LNot followed by LEqual, 0x92, 0x93.
    const Case cases[] = {
        {new AmlIndex(new AmlArg(0), new AmlLocal(0)), {0x88, 0x68, 0x60, 0x00}},
        {new AmlLNotEqual(new AmlArg(1), new AmlOne()), {0x92, 0x93, 0x69, 0x01}},
        {new AmlStore(new AmlLocal(7), new AmlArg(6)), {0x70, 0x67, 0x6E}},
        {new AmlLOr(new AmlZero(), new AmlOne()), {0x91, 0x00, 0x01}},
        {new AmlLEqual(new AmlLocal(1), new AmlByteConst(5)), {0x93, 0x61, 0x0A, 0x05}},
        {new AmlLGreater(new AmlLocal(1), new AmlZero()), {0x94, 0x61, 0x00}},
        {new AmlLLess(new AmlLocal(2), new AmlZero()), {0x95, 0x62, 0x00}},
        {new AmlReturn(new AmlArg(3)), {0xA4, 0x6B}},
        {new AmlDerefOf(new AmlIndex(new AmlNameString("NBST"), new AmlZero())),
         cat({{0x83, 0x88}, text("NBST"), {0x00, 0x00}})},
        {new AmlIncrement(new AmlLocal(0)), {0x75, 0x60}},
        {new AmlSizeOf(new AmlArg(0)), {0x87, 0x68}},
        {new AmlLNot(new AmlArg(0)), {0x92, 0x68}},
        {new AmlOr(new AmlNameString("CDW1"), new AmlByteConst(4), new AmlNameString("CDW1")),
         cat({{0x7D}, text("CDW1"), {0x0A, 0x04}, text("CDW1")})},
        {new AmlAnd(new AmlArg(0), new AmlByteConst(0x1E), new AmlLocal(3)), {0x7B, 0x68, 0x0A, 0x1E, 0x63}},
        {new AmlAdd(new AmlArg(0), new AmlOne(), nullptr), {0x72, 0x68, 0x01, 0x00}},
        {new AmlShiftLeft(new AmlArg(1), new AmlOne(), nullptr), {0x79, 0x69, 0x01, 0x00}},
        {new AmlCreateDWordField(new AmlArg(3), new AmlZero(), "CDW1"), cat({{0x8A, 0x6B, 0x00}, text("CDW1")})},
        {new AmlCreateDWordField(new AmlArg(3), new AmlByteConst(8), "CDW3"),
         cat({{0x8A, 0x6B, 0x0A, 0x08}, text("CDW3")})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(*c.object), c.bytes) << c.bytes.size();
        // Just the outer object is deleted here; the operands were handed to it when it was built.
        delete c.object;
    }
}

TEST(AmlOperatorTest, MissingOperandOrOutOfRangeIndexIsInvalid) {
    // The LNotEqual row shows that validity is checked down the tree: both operands are present,
    // but the argument index 7 is past the last one, 6. The last row is a Name that was given no
    // object.
    AmlObject* const bad[] = {
        new AmlReturn(nullptr),
        new AmlStore(new AmlOne(), nullptr),
        new AmlIndex(nullptr, new AmlZero()),
        new AmlLNotEqual(new AmlArg(7), new AmlOne()),
        new AmlLocal(8),
        new AmlCreateDWordField(new AmlArg(3), new AmlZero(), nullptr),
        new AmlName("ABCD"),
    };
    for (AmlObject* object : bad) {
        EXPECT_FALSE(object->amlValid());
        delete object;
    }
}

TEST(AmlControlTest, IfElseAndWhileWrapPredicateAndTerms) {
    AmlMethod method("TST1", 1, false);
    AmlIf* test = new AmlIf(new AmlLEqual(new AmlArg(0), new AmlOne()));
    test->append(new AmlReturn(new AmlZero()));
    method.append(test);
    // The Else goes into the method right after the If, not inside it. In AML the two are separate
    // terms, and an Else belongs to the If directly before it.
    AmlElse* otherwise = new AmlElse();
    otherwise->append(new AmlReturn(new AmlOne()));
    method.append(otherwise);
    // Lengths nest: the If is 1 + 3 + 2 = 6, the Else 1 + 2 = 3, and the method 1 + 4 + 1 + 7 + 4
    // = 17 = 0x11, where 7 and 4 are the two blocks with their opcodes.
    EXPECT_EQ(encode(method), cat({{0x14, 0x11},
                                   text("TST1"),
                                   {0x01, 0xA0, 0x06, 0x93, 0x68, 0x01, 0xA4, 0x00, 0xA1, 0x03, 0xA4, 0x01}}));

    AmlWhile loop(new AmlLLess(new AmlLocal(0), new AmlByteConst(4)));
    loop.append(new AmlIncrement(new AmlLocal(0)));
    EXPECT_EQ(encode(loop), Bytes({0xA2, 0x07, 0x95, 0x60, 0x0A, 0x04, 0x75, 0x60}));

    AmlElse empty;
    // With no terms the length counts just its own byte, so an empty block gives 1 and not 0.
    EXPECT_EQ(encode(empty), Bytes({0xA1, 0x01}));
    AmlIf noPredicate(nullptr);
    EXPECT_FALSE(noPredicate.amlValid());
}

TEST(AmlNamedTest, ScopeDeviceNameAndRegion) {
    AmlScope scope("\\_SB");
    AmlDevice* device = new AmlDevice("PCI0");
    device->append(new AmlName("_ADR", new AmlZero()));
    scope.append(device);
    // The device length 0x0B is 1 + 4 + 6 and leaves out its two opcode bytes. The enclosing scope
    // counts them: 1 + 5 + 2 + 11 = 19 = 0x13.
    EXPECT_EQ(encode(scope),
              cat({{0x10, 0x13, 0x5C}, text("_SB_"), {0x5B, 0x82, 0x0B}, text("PCI0"), {0x08}, text("_ADR"), {0x00}}));

    AmlName later("_HID");
    EXPECT_FALSE(later.amlValid());
    later.setObject(new AmlDWordConst(0x030AD041));
    EXPECT_EQ(encode(later), cat({{0x08}, text("_HID"), {0x0C, 0x41, 0xD0, 0x0A, 0x03}}));

    // The offset is written as a dword and the length as a word even though both values would fit
    // smaller constants, so the size of a region does not depend on its numbers.
    AmlOpRegion region("DBGP", kAmlSpaceIo, 0x100, 0x10);
    EXPECT_EQ(encode(region),
              cat({{0x5B, 0x80}, text("DBGP"), {0x01, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x0B, 0x10, 0x00}}));

    // A term list that lost an element to a failed allocation refuses to encode.
    AmlDevice lost("DEV0");
    lost.append(nullptr);
    EXPECT_FALSE(lost.amlValid());
}

TEST(AmlFieldTest, UnitsWidthsAndTheOneBytePkgLength) {
    struct Case {
        const char* name;
        u32 width;
        Bytes bytes;
    };
    // A width in bits uses the PkgLength byte layout but does not count itself: 63 = 0x3F becomes
    // 0x4F, 0x03. The field still widens at the same points as a real PkgLength, so 4094 takes
    // three bytes although two could hold it. A unit without a name is a gap, led by 0x00.
    const Case cases[] = {
        {"BST0", 32, cat({text("BST0"), {0x20}})},
        {"I2CE", 1, cat({text("I2CE"), {0x01}})},
        {"SB", 62, cat({text("SB__"), {0x3E}})},
        {"WIDE", 63, cat({text("WIDE"), {0x4F, 0x03}})},
        {"SBAR", 4093, cat({text("SBAR"), {0x4D, 0xFF}})},
        {"SBAR", 4094, cat({text("SBAR"), {0x8E, 0xFF, 0x00}})},
        {nullptr, 261, {0x00, 0x45, 0x10}},
        {nullptr, 5000, {0x00, 0x88, 0x38, 0x01}},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(AmlFieldUnit(c.name, c.width)), c.bytes) << c.width;
    EXPECT_FALSE(AmlFieldUnit("TOOLONG", 8).amlValid());

    AmlField field("REG0", kAmlFieldDWordAcc);
    field.append(new AmlFieldUnit("BST0", 32));
    EXPECT_EQ(encode(field), cat({{0x5B, 0x81, 0x0B}, text("REG0"), {0x03}, text("BST0"), {0x20}}));

    // Eleven units of five bytes and a two-byte gap fill the one-byte
    // PkgLength (63); one more gap does not fit.
    AmlField wide("REG0", kAmlFieldByteAcc);
    for (int i = 0; i < 11; ++i) wide.append(new AmlFieldUnit("FLD0", 8));
    wide.append(new AmlFieldUnit(nullptr, 8));
    // The length is 1 + 4 + 1 + 11 * 5 + 2 = 63, and the two opcode bytes outside it make the
    // whole field 65 bytes.
    EXPECT_EQ(wide.amlEncodedSize(), kAmlFieldMaxSize);
    // Fatal, because a refused encode yields an empty vector and the next line reads index 2, the
    // PkgLength after the two opcode bytes.
    ASSERT_TRUE(wide.amlValid());
    EXPECT_EQ(encode(wide)[2], 0x3F);
    wide.append(new AmlFieldUnit(nullptr, 8));
    EXPECT_FALSE(wide.amlValid());
}

TEST(AmlCallTest, NameThenArgumentsAndTheFixedTerms) {
    AmlMethodCall call("^PCI0.SMB0.SBR_");
    call.append(new AmlArg(0));
    call.append(new AmlArg(1));
    call.append(new AmlArg(2));
    // Nothing in the bytes gives the number of arguments; a reader of the AML must know it from
    // the method's declaration, so a call has to append exactly as many as the method takes.
    EXPECT_EQ(encode(call), cat({{0x5E, 0x2F, 0x03}, text("PCI0SMB0SBR_"), {0x68, 0x69, 0x6A}}));
    // A bare name string accepts null and encodes the null name, but a call needs a real method
    // name.
    AmlMethodCall nameless(nullptr);
    EXPECT_FALSE(nameless.amlValid());

    EXPECT_EQ(encode(AmlNotifyBattery()),
              Bytes({0x86, 0x5C, 0x2E, 0x5F, 0x53, 0x42, 0x5F, 0x42, 0x41, 0x54, 0x30, 0x0A, 0x80}));
    Bytes copy = encode(AmlBatteryStatusCopy(0x81));
    // Four stores of 13 bytes and a last one of 7 make 59. The check is fatal because the slices
    // below use fixed offsets.
    ASSERT_EQ(copy.size(), 59u);
    for (u8 i = 0; i < 4; ++i) {
        // A store puts its source first, then the target, here the element i of NBST. The index
        // keeps its 0x0A prefix even for 0 and 1, which holds each store at 13 bytes.
        Bytes store = {0x70, 'B', 'S', 'T', static_cast<u8>('0' + i), 0x88, 'N', 'B', 'S', 'T', 0x0A, i, 0x00};
        EXPECT_EQ(Bytes(copy.begin() + 13 * i, copy.begin() + 13 * (i + 1)), store) << int(i);
    }
    EXPECT_EQ(Bytes(copy.begin() + 52, copy.end()), Bytes({0x70, 0x0A, 0x81, 'S', 'I', 'G', 'N'}));
}

TEST(AmlRootTest, TooSmallAnOutputIsRefusedWithNothingWritten) {
    // Needs five bytes: the opcode, three characters and the NUL. Four is therefore one short, and
    // the second call shows that an exact fit is accepted without spare room.
    AmlString string("ABC");
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    u32 written = 7;
    EXPECT_EQ(amlEncodeRoot(&string, out, 4, &written), kErrVacpi);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out[0], 0xEE);
    u8 fits[5];
    EXPECT_EQ(amlEncodeRoot(&string, fits, 5, &written), 0u);
    EXPECT_EQ(written, 5u);
}

}  // namespace
