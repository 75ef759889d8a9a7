// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated controller's command set: recognition, identification, block reads and writes per
// command group, the gate (lengths, opcodes, stray bytes), the hidden-area commands and the
// login commands. Every command goes through the platform's volume as a host would send it.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace quorvan::sim::test {
namespace {

using platform::DataDirection;

// The text of a USB string descriptor in a CID slot (low bytes of its UTF-16 units).
std::string DescriptorText(const std::vector<uint8_t>& cid, size_t offset) {
    // Byte offset holds bLength and byte offset+1 holds the descriptor type, which must be 0x03,
    // the USB string descriptor. Each UTF-16 unit gives its low byte. Example: "ABC" has bLength
    // 8, so (8-2)/2 = 3 characters are read from offset+2, offset+4 and offset+6.
    if (cid[offset + 1] != 0x03 || cid[offset] < 2) {
        return "<no descriptor>";
    }
    std::string s;
    for (size_t i = 0; i < (cid[offset] - 2u) / 2u; ++i) {
        s.push_back(static_cast<char>(cid[offset + 2 + 2 * i]));
    }
    return s;
}

// The 16..28 CID read with the location the key's Flash block gives once a host has overlaid its
// byte 14 from SFR byte 292.
Reply ReadLateCid(char letter) {
    // Bit 0x20 of SFR byte 292 selects 0x30 for command byte 7, and a clear bit selects 0x10.
    // Flash bytes 258 and 259 fill command bytes 2 and 3. Byte 11 is 3, which matches the
    // 1536-byte transfer. Everywhere in this file the length equals byte 11 times 512, and the
    // gate refuses a mismatch.
    const Reply flash = In(letter, Vendor(late::kReadFlash, {{11, 1}}), 512);
    const Reply sfr = In(letter, Vendor(late::kReadSfr, {{11, 1}}), 512);
    EXPECT_TRUE(Good(flash));
    EXPECT_TRUE(Good(sfr));
    const uint8_t where = (sfr.data[292] & 0x20) ? 0x30 : 0x10;
    return In(letter,
              Vendor(late::kReadCid,
                     {{2, flash.data[258]}, {3, flash.data[259]}, {7, where}, {9, 0x32}, {11, 3}}),
              1536);
}

// ---------------------------------------------------------------------------------------------
// Recognition

struct InquiryCase {
    // The form picks bytes 5..7 and whether the MEMORY BAR product text appears.
    InquiryForm form;
    std::string bytes5to7;
    bool memoryBar;
};

class InquiryTest : public SimTest, public ::testing::WithParamInterface<InquiryCase> {};

// The one key added answers on two letters, D as the CD-ROM unit and E as the disk. Both letters
// carry the same bytes 5..7. Inquiry goes as a six-byte command block, with the allocation length
// in byte 4.
TEST_P(InquiryTest, AnswersInItsForm) {
    KeyOptions o = Model("3257EN");
    o.inquiry = GetParam().form;
    o.layout = LayoutRequest{2, 100, 156, 0, std::nullopt};
    Add(o);
    const Cdb inquiry = Vendor(kInquiry, 0x00, {{4, 36}});
    const Reply cd = Send('D', inquiry, DataDirection::In, 36, {}, 6);
    ASSERT_TRUE(Good(cd));
    EXPECT_EQ(cd.outcome.bytesTransferred, 36u);
    EXPECT_EQ(cd.data[0], 0x05);  // CD-ROM device
    EXPECT_EQ(Text(cd.data, 5, 3), GetParam().bytes5to7);
    EXPECT_EQ(Text(cd.data, 8, 22) == "        USB MEMORY BAR", GetParam().memoryBar);
    const Reply disk = Send('E', inquiry, DataDirection::In, 36, {}, 6);
    ASSERT_TRUE(Good(disk));
    EXPECT_EQ(disk.data[0], 0x00);  // direct-access device
    EXPECT_EQ(Text(disk.data, 5, 3), GetParam().bytes5to7);
}

// The MemoryBar and Generic forms both leave bytes 5..7 zero. Only the product text tells them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Forms, InquiryTest,
    ::testing::Values(InquiryCase{InquiryForm::Smi, "SMI", false},
                      InquiryCase{InquiryForm::SmiLower, "smi", false},
                      InquiryCase{InquiryForm::MemoryBar, std::string(3, '\0'), true},
                      InquiryCase{InquiryForm::Generic, std::string(3, '\0'), false}));

class RecognitionTest : public SimTest {};

// Byte 4 allows 8 bytes into a 36-byte buffer, so only 8 are written. E and C belong to no key
// here, so no volume is opened for them.
TEST_F(RecognitionTest, ShortAllocationAndLetterWithoutKey) {
    Add(Model("SM3255"));
    const Reply r = Send('D', Vendor(kInquiry, 0x00, {{4, 8}}), DataDirection::In, 36, {}, 6);
    ASSERT_TRUE(Good(r));
    EXPECT_EQ(r.outcome.bytesTransferred, 8u);
    EXPECT_EQ(r.data[8], 0xEE);  // past the allocation length nothing was written
    EXPECT_FALSE(Send('E', Vendor(kInquiry, 0x00, {{4, 36}}), DataDirection::In, 36, {}, 6).opened);
    EXPECT_FALSE(Send('C', Vendor(kInquiry, 0x00, {{4, 36}}), DataDirection::In, 36, {}, 6).opened);
}

// ---------------------------------------------------------------------------------------------
// Identification

struct IdentityCase {
    std::string model;
    std::string text430;  // first generation and 9..15: PAR text at 430 (F0 04)
    std::string text432;  // 16..28: PAR text at 432 (F0 2A)
    // Whether the 3-block RAM read shows "3255ENA1" at offset 48.
    bool ramA1;
};

class IdentityTest : public SimTest, public ::testing::WithParamInterface<IdentityCase> {};

// For first-generation and 9..15 models, F0 04 returns the model text at 430 and the test stops
// there. For 16..28 models, that same read must not look like a PAR block, so the text is read at
// 432. 3255ENA1 shows "3255EN" at 432 and differs only in its RAM text.
TEST_P(IdentityTest, ProbesAnswerTheModel) {
    const IdentityCase& c = GetParam();
    Add(Model(c.model));
    // F0 04 reads the PAR block on the older groups and RAM page 0 on 16..28.
    const Reply probe = In('D', Vendor(first::kReadPar, {{11, 1}}), 512);
    ASSERT_TRUE(Good(probe));
    ASSERT_EQ(probe.outcome.bytesTransferred, 512u);
    if (!c.text430.empty()) {
        EXPECT_EQ(Text(probe.data, 430, c.text430.size() + 1), c.text430 + '\0');
        return;
    }
    EXPECT_NE(probe.data[430], 'S');
    EXPECT_NE(probe.data[431], 'M');
    const Reply par = In('D', Vendor(late::kReadParOrRam, {{11, 1}}), 512);
    ASSERT_TRUE(Good(par));
    EXPECT_EQ(Text(par.data, 432, c.text432.size() + 1), c.text432 + '\0');
    const Reply ram = In('D', Vendor(late::kReadParOrRam, {{7, 0}, {11, 3}}), 1536);
    ASSERT_TRUE(Good(ram));
    EXPECT_EQ(Text(ram.data, 48, 8) == "3255ENA1", c.ramA1);
}

INSTANTIATE_TEST_SUITE_P(
    Models, IdentityTest,
    ::testing::Values(
        IdentityCase{"SM3252", "SM3252", "", false}, IdentityCase{"SM3252D", "SM3252D", "", false},
        IdentityCase{"SM3252G", "SM3252G", "", false}, IdentityCase{"SM3254", "SM3254", "", false},
        IdentityCase{"SM3255", "SM3255", "", false}, IdentityCase{"3255AB", "", "3255AB", false},
        IdentityCase{"3255ABX1", "", "3255ABX1", false},
        IdentityCase{"3255AC", "", "3255AC", false}, IdentityCase{"3257AA", "", "3257AA", false},
        IdentityCase{"3255EN", "", "3255EN", false}, IdentityCase{"3255ENA1", "", "3255EN", true},
        IdentityCase{"3257EN", "", "3257EN", false},
        IdentityCase{"3257ENLT", "", "3257ENLT", false},
        IdentityCase{"3260AA", "", "3260AA", false}, IdentityCase{"3260AB", "", "3260AB", false},
        IdentityCase{"3260AD", "", "3260AD", false}, IdentityCase{"3261AA", "", "3261AA", false},
        IdentityCase{"XY1234", "", "XY1234", false}));

// What sets the 16..28 models apart beyond their text: the apply step, the close command and the
// RAM page that carries the login state.
struct FamilyCase {
    std::string model;
    bool codeImage;       // apply with F1 0A
    VendorCommand close;  // F1 F0 or F1 F4
    uint8_t loginPage;    // RAM page of the login state
};

class FamilyTest : public SimTest, public ::testing::WithParamInterface<FamilyCase> {};

// The 2048-byte image matches byte 11 = 4. A model accepts exactly one apply form and refuses the
// other with ASC 0x20. Only an accepted apply leads to a unit attention.
TEST_P(FamilyTest, CommandBytesOfTheModel) {
    const FamilyCase& c = GetParam();
    Add(Model(c.model));
    std::vector<uint8_t> image(2048, 0);
    image[0] = 0x02;
    image[1] = 0xD0;
    image[2] = 0x17;
    // The apply step that the model takes changes what the unit shows: its next command
    // reports a unit attention, once.
    const Cdb plain = Vendor(late::kApply);
    const Cdb coded = Vendor(late::kApplyImage, {{2, 0xD0}, {11, 4}});
    if (c.codeImage) {
        EXPECT_TRUE(CheckCondition(NoData('D', plain), 0x05, 0x20, 0x00));
        EXPECT_TRUE(Good(Out('D', coded, image)));
        EXPECT_TRUE(UnitAttention('D'));
    } else {
        EXPECT_TRUE(Good(NoData('D', plain)));
        EXPECT_TRUE(UnitAttention('D'));
        EXPECT_TRUE(CheckCondition(Out('D', coded, image), 0x05, 0x20, 0x00));
    }
    // The close of the other family is refused like an unknown opcode, so each model accepts only
    // its own close.
    const VendorCommand otherClose =
        c.close.sub == late::kClose.sub ? late::kClose3260 : late::kClose;
    EXPECT_TRUE(CheckCondition(NoData('D', Vendor(otherClose)), 0x05, 0x20, 0x00));

    // Login state is bit 0x40 of byte 15 on the model's login RAM page. An open with 1024 zero
    // bytes sets the bit for slot 0, and the model's close clears it.
    auto loginBit = [&] {
        const Reply r = In('D', Vendor(late::kReadRam, {{2, c.loginPage}, {11, 1}}), 512);
        EXPECT_TRUE(Good(r));
        return (r.data[15] & 0x40) != 0;
    };
    EXPECT_FALSE(loginBit());
    ASSERT_TRUE(Good(Out('D', Vendor(late::kOpen, {{11, 2}}), std::vector<uint8_t>(1024, 0))));
    EXPECT_TRUE(loginBit());
    EXPECT_TRUE(machine->LoggedIn(0));
    ASSERT_TRUE(Good(NoData('D', Vendor(c.close))));
    EXPECT_FALSE(loginBit());
}

// 3262ZZ is not a listed model. It takes the plain apply, the F1 F0 close and page 0xFC.
INSTANTIATE_TEST_SUITE_P(Models, FamilyTest,
                         ::testing::Values(FamilyCase{"3255AB", true, late::kClose, 0xFC},
                                           FamilyCase{"3255ABX1", false, late::kClose, 0xFC},
                                           FamilyCase{"3255AC", false, late::kClose, 0xFC},
                                           FamilyCase{"3257AA", true, late::kClose, 0xFC},
                                           FamilyCase{"3255EN", true, late::kClose, 0xF6},
                                           FamilyCase{"3255ENA1", false, late::kClose, 0xF6},
                                           FamilyCase{"3257EN", false, late::kClose, 0xF6},
                                           FamilyCase{"3257ENLT", false, late::kClose, 0xF6},
                                           FamilyCase{"3260AA", false, late::kClose3260, 0xD7},
                                           FamilyCase{"3260AB", false, late::kClose3260, 0xD7},
                                           FamilyCase{"3260AD", false, late::kClose3260, 0xD7},
                                           FamilyCase{"3261AA", false, late::kClose3260, 0xD7},
                                           FamilyCase{"3262ZZ", false, late::kClose, 0xFC}));

// ---------------------------------------------------------------------------------------------
// Block reads per group

class BlockTest : public SimTest {};

// The three string descriptors sit 62 bytes apart, starting at 22. The PAR capacity is
// little-endian at 504 and equals the Model size times 2048: 512 gives 1,048,576. Each other block
// returns its full length.
TEST_F(BlockTest, FirstGenerationBlocks) {
    KeyOptions o = Model("SM3252", 512);
    o.manufacturer = "Maker";
    o.product = "Stick";
    o.serial = "0123456789";
    Add(o);
    const Reply cid = In('D', Vendor(first::kReadCid, {{11, 1}}), 512);
    ASSERT_TRUE(Good(cid));
    EXPECT_EQ(DescriptorText(cid.data, 22), "Maker");
    EXPECT_EQ(DescriptorText(cid.data, 84), "Stick");
    EXPECT_EQ(DescriptorText(cid.data, 146), "0123456789");
    EXPECT_EQ(cid.data[146], 2 + 2 * 10);  // bLength
    const Reply par = In('D', Vendor(first::kReadPar, {{11, 1}}), 512);
    EXPECT_EQ(Le32(par.data, 504), 512u * 2048u);  // capacity in sectors
    for (const auto& [cdb, length] :
         {std::pair{Vendor(first::kReadWpro, {{11, 1}}), 512},
          std::pair{Vendor(first::kReadFlash, {{11, 1}}), 512},
          std::pair{Vendor(first::kReadSfr, {{11, 1}}), 512},
          std::pair{Vendor(first::kReadRam, {{7, 0x10}, {11, 3}}), 1536}}) {
        const Reply r = In('D', cdb, length);
        EXPECT_TRUE(Good(r)) << std::hex << int(cdb[1]);
        EXPECT_EQ(r.outcome.bytesTransferred, static_cast<uint32_t>(length));
    }
}

// The SM3252G refuses a CID read without its key byte, with ASC 0x24. With RAM byte 256 in command
// byte 2, the read is accepted. Its capacity is big-endian at Flash offset 16.
TEST_F(BlockTest, VariantDGKeysItsCidReadAndKeepsCapacityInFlash) {
    Add(Model("SM3252G", 1024));
    const Reply ram = In('D', Vendor(first::kReadRam, {{7, 0x10}, {11, 3}}), 1536);
    ASSERT_TRUE(Good(ram));
    const uint8_t keyByte = ram.data[256];
    ASSERT_NE(keyByte, 0);
    EXPECT_TRUE(CheckCondition(In('D', Vendor(first::kReadCid, {{11, 1}}), 512), 0x05, 0x24, 0x00));
    EXPECT_TRUE(Good(In('D', Vendor(first::kReadCid, {{2, keyByte}, {11, 1}}), 512)));
    const Reply flash = In('D', Vendor(first::kReadFlash, {{11, 1}}), 512);
    EXPECT_EQ(Be32(flash.data, 16), 1024u * 2048u);
    // A plain SM3252 refuses a keyed read.
    Add(Model("SM3252"));
    EXPECT_TRUE(CheckCondition(In('E', Vendor(first::kReadCid, {{2, keyByte}, {11, 1}}), 512), 0x05,
                               0x24, 0x00));
}

// The CID spans four blocks. Its descriptor slots are again 62 bytes apart, starting at 54. The
// defaults fill the manufacturer and product that were not set. The Flash read needs byte 12 = 7,
// and without it the read is refused. The capacity is big-endian at 28.
TEST_F(BlockTest, MiddleGroupBlocks) {
    KeyOptions o = Model("SM3255", 2048);
    o.serial = "ABC";
    Add(o);
    const Reply cid = In('D', Vendor(middle::kReadCid, {{11, 4}}), 2048);
    ASSERT_TRUE(Good(cid));
    EXPECT_EQ(DescriptorText(cid.data, 54), "SMI Corporation");
    EXPECT_EQ(DescriptorText(cid.data, 116), "USB DISK");
    EXPECT_EQ(DescriptorText(cid.data, 178), "ABC");
    const Reply flash = In('D', Vendor(middle::kReadFlash, {{11, 1}, {12, 7}}), 512);
    ASSERT_TRUE(Good(flash));
    EXPECT_EQ(Be32(flash.data, 28), 2048u * 2048u);
    EXPECT_TRUE(
        CheckCondition(In('D', Vendor(middle::kReadFlash, {{11, 1}}), 512), 0x05, 0x24, 0x00));
    EXPECT_TRUE(
        Good(In('D', Vendor(middle::kReadRam, {{2, 0xF8}, {4, 4}, {7, 0xF8}, {11, 2}}), 1024)));
    EXPECT_TRUE(Good(In('D', Vendor(middle::kReadSfr, {{11, 1}}), 512)));
}

// 3257EN takes D and 3261AA takes E, in the order they were added. A real CID starts with the
// device descriptor's 0x12 0x01. The serial sits in the third slot at 178.
TEST_F(BlockTest, LateGroupCidBeginsWithDeviceDescriptorOnlyAtItsLocation) {
    for (const char* model : {"3257EN", "3261AA"}) {
        KeyOptions o = Model(model);
        o.serial = std::string("S-") + model;
        Add(o);
    }
    for (char letter : {'D', 'E'}) {
        const Reply cid = ReadLateCid(letter);
        ASSERT_TRUE(Good(cid));
        EXPECT_EQ(cid.data[0], 0x12);
        EXPECT_EQ(cid.data[1], 0x01);
        EXPECT_EQ(DescriptorText(cid.data, 178), letter == 'D' ? "S-3257EN" : "S-3261AA");
    }
    // Wrong location bytes: the answer is not the CID block.
    const Reply wrong = In(
        'D', Vendor(late::kReadCid, {{2, 0x7F}, {3, 0x00}, {7, 0x10}, {9, 0x32}, {11, 3}}), 1536);
    ASSERT_TRUE(Good(wrong));
    EXPECT_NE(wrong.data[0], 0x12);
    // The controller's own Flash block does not hold what a host overlays from the SFR block and
    // RAM pages: a host that takes its byte 14 as it comes addresses the CID copy wrongly.
    for (char letter : {'D', 'E'}) {
        const Reply flash = In(letter, Vendor(late::kReadFlash, {{11, 1}}), 512);
        const Reply sfr = In(letter, Vendor(late::kReadSfr, {{11, 1}}), 512);
        // The geometry RAM page differs by model: 0xF8 for 3257EN and 0xD8 for 3261AA.
        const uint8_t ramPage = letter == 'D' ? 0xF8 : 0xD8;
        const Reply geometry = In(letter, Vendor(late::kReadRam, {{2, ramPage}, {11, 3}}), 1536);
        const Reply f4 = In(letter, Vendor(late::kReadRam, {{2, 0xF4}, {11, 3}}), 1536);
        EXPECT_NE(flash.data[14] & 0x20, sfr.data[292] & 0x20);
        EXPECT_NE(flash.data[15], sfr.data[128]);
        EXPECT_NE(flash.data[12], geometry.data[382]);
        EXPECT_NE(flash.data[309], f4.data[383]);
        // Without a size argument, Model gives 256 × 2048 sectors.
        EXPECT_EQ(Be32(flash.data, 28), 256u * 2048u);
        const uint8_t raw = (flash.data[14] & 0x20) ? 0x30 : 0x10;
        const Reply unlaid =
            In(letter,
               Vendor(late::kReadCid,
                      {{2, flash.data[258]}, {3, flash.data[259]}, {7, raw}, {9, 0x32}, {11, 3}}),
               1536);
        ASSERT_TRUE(Good(unlaid));
        EXPECT_NE(unlaid.data[0], 0x12);
    }
}

// Two keys of the same model with no serial given must still get different serials.
TEST_F(BlockTest, SerialNumbersAreUniqueWhenNotGiven) {
    Add(Model("3257EN"));
    Add(Model("3257EN"));
    EXPECT_NE(DescriptorText(ReadLateCid('D').data, 178),
              DescriptorText(ReadLateCid('E').data, 178));
}

// ---------------------------------------------------------------------------------------------
// The gate

struct GateCase {
    std::string model;
    Cdb cdb;
    DataDirection direction;
    size_t length;
    uint8_t asc;  // ILLEGAL REQUEST with this ASC, ASCQ 0
    // The command-block length sent. Sixteen unless a case asks for a short block.
    uint8_t cdbLength = 16;
};

// Lets gtest name a failing parameter by its model, first two command bytes, byte 11 and length,
// all in hex except the length.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.model << " " << std::hex << int(c.cdb[0]) << " " << int(c.cdb[1]) << " byte 11 "
        << int(c.cdb[11]) << std::dec << ", " << c.length << " bytes";
}

class GateTest : public SimTest, public ::testing::WithParamInterface<GateCase> {};

// An Out case sends a zeroed buffer of the case's length. A refused command must transfer no
// bytes.
TEST_P(GateTest, RefusedWithIllegalRequest) {
    const GateCase& c = GetParam();
    Add(Model(c.model));
    const Reply r =
        Send('D', c.cdb, c.direction, c.length,
             std::vector<uint8_t>(c.direction == DataDirection::Out ? c.length : 0), c.cdbLength);
    EXPECT_TRUE(CheckCondition(r, 0x05, c.asc, 0x00));
    EXPECT_EQ(r.outcome.bytesTransferred, 0u);
}

// These are SCSI's invalid-operation-code and invalid-field-in-CDB sense codes.
constexpr uint8_t kBadOpcode = 0x20;
constexpr uint8_t kBadField = 0x24;

// A command from another group counts as an unknown opcode. A command that is known but has wrong
// lengths or stray bytes counts as a bad field. The 10-byte block in the last case counts as a bad
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateTest,
    ::testing::Values(
        // Unknown opcodes and sub-opcodes, and commands of another group.
        GateCase{"3257EN", Vendor(0xC5, 0x00), DataDirection::None, 0, kBadOpcode},
        GateCase{"3257EN", Vendor(0xF0, 0x99, {{11, 1}}), DataDirection::In, 512, kBadOpcode},
        GateCase{"3257EN", Vendor(middle::kReadCid, {{11, 1}}), DataDirection::In, 512, kBadOpcode},
        GateCase{"3257EN", Vendor(middle::kLoginQuery, {{11, 1}}), DataDirection::In, 512,
                 kBadOpcode},
        GateCase{"SM3255", Vendor(late::kReadCid, {{11, 3}}), DataDirection::In, 1536, kBadOpcode},
        GateCase{"SM3255", Vendor(first::kWriteWpro, {{11, 1}}), DataDirection::Out, 512,
                 kBadOpcode},
        GateCase{"SM3252", Vendor(late::kReadWpro, {{11, 2}}), DataDirection::In, 1024, kBadOpcode},
        GateCase{"SM3252", Vendor(middle::kLoginQuery, {{11, 1}}), DataDirection::In, 512,
                 kBadOpcode},
        // Byte 11 and the data length must agree with the command.
        GateCase{"3257EN", Vendor(late::kReadWpro, {{11, 1}}), DataDirection::In, 512, kBadField},
        GateCase{"3257EN", Vendor(late::kReadWpro, {{11, 2}}), DataDirection::In, 512, kBadField},
        GateCase{"3257EN", Vendor(late::kReadWpro, {{11, 1}}), DataDirection::In, 1024, kBadField},
        GateCase{"SM3252", Vendor(first::kReadWpro, {{11, 2}}), DataDirection::In, 512, kBadField},
        GateCase{"SM3255", Vendor(middle::kReadPar, {{11, 0}}), DataDirection::In, 512, kBadField},
        GateCase{"3257EN", Vendor(late::kReadWpro, {{11, 2}}), DataDirection::Out, 1024, kBadField},
        GateCase{"3257EN", Vendor(late::kWriteWpro, {{11, 5}}), DataDirection::Out, 2560,
                 kBadField},
        GateCase{"3257EN", Vendor(late::kOpen, {{11, 1}}), DataDirection::Out, 512, kBadField},
        GateCase{"3257EN", Vendor(late::kApply, {{11, 1}}), DataDirection::In, 512, kBadField},
        GateCase{"SM3255", Vendor(middle::kReadCid, {{11, 1}}), DataDirection::In, 512, kBadField},
        GateCase{"SM3252", Vendor(first::kReadCid, {{11, 4}}), DataDirection::In, 2048, kBadField},
        GateCase{"SM3252", Vendor(first::kWriteCid, {{11, 1}}), DataDirection::Out, 512, kBadField},
        // Parameter bytes the command does not use, and a short command block.
        GateCase{"SM3252", Vendor(first::kReadPar, {{9, 1}, {11, 1}}), DataDirection::In, 512,
                 kBadField},
        GateCase{"3257EN", Vendor(late::kWriteCid, {{2, 0x40}, {7, 0x55}, {11, 2}}),
                 DataDirection::Out, 1024, kBadField},
        GateCase{"3257EN", Vendor(late::kReadFlash, {{11, 1}}), DataDirection::In, 512, kBadField,
                 10}));

}  // namespace
}  // namespace quorvan::sim::test
