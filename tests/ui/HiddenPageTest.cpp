// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden-area page: the sector count, the read and write bounds and texts against a key
// with a hidden area of 1024 sectors (the controller keeps the hidden size in units of 1024
// sectors, so that is the smallest one), import, export, fill and a round trip.
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <numeric>

#include "UiFixture.h"
#include "library/Operations.h"

namespace quorvan::ui::testing {
namespace {

// Smallest hidden area the tests lay out. KeyWithHiddenArea checks that the library reports
// exactly this many sectors back, and ReadAndWriteBounds places its starts around it, so 1023 is
// the last sector that can be used.
constexpr uint32_t kHiddenSectors = 1024;

// Every helper goes through Page(), so the tests drive the page as a user does. Press returns the
// one message a click raised, taken from the dialog fake, so the next press starts with nothing
// pending.
class HiddenPageTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        // WriteFile, the import paths and the export paths all live in m_dir, so an invalid
        // temporary directory stops the test here.
        ASSERT_TRUE(m_dir.isValid());
    }
    CHiddDlg& Page() { return m_dialog->HiddPage(); }
    // Copies the hex editor's bytes into a vector so that EXPECT_EQ can compare them. The length
    // follows the sector count at 512 bytes a sector.
    std::vector<uint8_t> Buffer() {
        const auto bytes = Page().HexEdit().Bytes();
        return {bytes.begin(), bytes.end()};
    }
    void SetCount(const QString& count) { Type(Page(), 1027, count); }
    void SetStart(uint32_t start) { Type(Page(), 1026, QString::number(start)); }
    QString Press(int id) {
        Click(Page(), id);
        return m_dialogs->Take();
    }
    // A key whose hidden area is exactly kHiddenSectors, laid out through the library.
    int KeyWithHiddenArea() {
        // A 64 MB key has 64 * 2048 = 131072 sectors of 512 bytes.
        const int key = AddKey(64);
        const char letter = m_machine->LettersOf(key).front();
        const uint32_t total = 64 * 2048;
        // The public area takes the rest, 131072 - 1024 = 130048 sectors, so the hidden area fills
        // the key to its end. The layout call returns 1 on success.
        EXPECT_EQ(SetDiskCurrentMode(total - kHiddenSectors, 0, 0, kHiddenSectors, 0, letter, 0),
                  1);
        // The key is replugged and the dialog refreshed so the page reads the new layout rather
        // than the one seen at plug-in.
        m_machine->Replug();
        m_dialog->OnRefresh();
        // GetPartitionInfo fills the total, public, security, CD-ROM and hidden sizes, in sectors,
        // in that order, so sizes[4] is the hidden area.
        uint32_t sizes[5] = {};
        uint8_t writeProtect = 0;
        GetPartitionInfo(&sizes[0], &sizes[1], &sizes[2], &sizes[3], &sizes[4], &writeProtect,
                         g_chCurDrive);
        EXPECT_EQ(sizes[4], kHiddenSectors);
        return key;
    }
    QString Path(const char* name) { return m_dir.filePath(QString::fromLatin1(name)); }
    void WriteFile(const QString& path, const std::vector<uint8_t>& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile closes when it leaves scope, so the bytes are on disk before the page opens
        // the file.
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }

    QTemporaryDir m_dir;
};

// A count of 1 means 512 bytes. Filling 2 sectors and then shrinking to 1 keeps the first 512
// bytes. The fill writes i % 256, so each 512-byte half runs 0..255 twice.
TEST_F(HiddenPageTest, SectorCountKeepsAndCutsBytes) {
    EXPECT_EQ(Page().BufferSize(), 512u);
    EXPECT_EQ(Field(Page(), 1027), "1");
    EXPECT_EQ(Field(Page(), 1026), "0");
    SetCount("2");
    Click(Page(), 1035);  // standard fill over 1024 bytes
    SetCount("1");
    std::vector<uint8_t> expected(512);
    // A uint8_t wraps after 255, so iota writes 0..255 twice over the 512 bytes, the same pattern
    // the standard fill writes.
    std::iota(expected.begin(), expected.end(), uint8_t{0});
    EXPECT_EQ(Buffer(), expected);
    // Growing again shows the bytes the smaller count hid: a count typed digit by digit
    // ("2" on the way to "200") never loses what lies below the count it ends on.
    SetCount("2");
    expected.resize(1024);
    std::iota(expected.begin() + 512, expected.end(), uint8_t{0});
    EXPECT_EQ(Buffer(), expected);
    SetCount("200");  // typed as "2", "20", "200"
    SetCount("1");
    SetCount("2");
    EXPECT_EQ(Buffer(), expected);
    // Both "0" and an empty count fall back to 1 sector, never to an empty buffer.
    for (const QString& text : {QStringLiteral("0"), QString()}) {
        SetCount(text);
        EXPECT_EQ(Field(Page(), 1027), "1");
        EXPECT_EQ(Page().BufferSize(), 512u);
    }
    // The field takes at most three digits, so 12345 is cut to 123.
    Type(Page(), 1027, QStringLiteral("12345"));
    EXPECT_EQ(Field(Page(), 1027), "123");
}

// Each case pairs a start and a count against 1024 hidden sectors. A start plus count of 1024 is
// the last range that fits (1023+1, 1000+24), and one sector more is too long. A start of 1024
// itself is still reported as too long; only 1025 is reported as a start past the end.
TEST_F(HiddenPageTest, ReadAndWriteBounds) {
    KeyWithHiddenArea();
    struct Case {
        uint32_t start;
        const char* count;
        const char* read;  // "" for no message
        const char* write;
    };
    const Case cases[] = {
        {1023, "1", "", "写数据到隐藏区成功!"},
        {1024, "1", "读取的扇区长度过长!", "写入的扇区长度过长!"},
        {1025, "1", "起始扇区超过了当前扇区的总长度!", "起始扇区超过了当前扇区的总长度!"},
        {1000, "24", "", "写数据到隐藏区成功!"},
        {1001, "24", "读取的扇区长度过长!", "写入的扇区长度过长!"},
    };
    for (const Case& c : cases) {
        SetStart(c.start);
        SetCount(QString::fromLatin1(c.count));
        // The streamed start and count name the failing case in the test output.
        EXPECT_EQ(Press(1028), U(c.read)) << c.start << "+" << c.count;
        EXPECT_EQ(Press(1029), U(c.write)) << c.start << "+" << c.count;
    }
}

TEST_F(HiddenPageTest, NoHiddenAreaOrNoKey) {
    // No key: the page asks for one rather than report a size of 0.
    EXPECT_EQ(Press(1028), U("请选择要操作的设备!"));
    EXPECT_EQ(Press(1029), U("请选择要操作的设备!"));
    // A plain 64 MB key has no hidden area, and the refresh makes the page see that key.
    AddKey(64);
    m_dialog->OnRefresh();
    EXPECT_EQ(Press(1028), U("隐藏区大小为0 M!"));
}

// Writes 3 filled sectors at sector 10, clears the editor, and reads them back. The buffer must
// match what was written, and so must what the machine holds in sectors 10..12.
TEST_F(HiddenPageTest, RoundTripThroughTheKey) {
    const int key = KeyWithHiddenArea();
    SetStart(10);
    SetCount("3");
    Click(Page(), 1035);
    const std::vector<uint8_t> filled = Buffer();
    EXPECT_EQ(Press(1029), U("写数据到隐藏区成功!"));
    // Clearing first shows that the read refilled the buffer, rather than the filled bytes simply
    // staying put.
    Click(Page(), 1036);
    const std::vector<uint8_t> cleared = Buffer();  // one copy: begin and end of the same vector
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Press(1028), QString());
    EXPECT_EQ(Buffer(), filled);
    EXPECT_EQ(m_machine->ReadHidden(key, 10, 3), filled);
}

// A failed read leaves zeros, not the earlier filled bytes: 2 sectors give 1024 zero bytes.
TEST_F(HiddenPageTest, FailedReadLeavesZeros) {
    KeyWithHiddenArea();
    SetCount("2");
    Click(Page(), 1035);
    sim::FaultRule rule;
    rule.pattern[0] = 0xD3;  // every hidden-sector read
    rule.mask[0] = 0xFF;
    rule.nth = 0;
    rule.action = sim::FaultRule::Action::CheckCondition;
    m_machine->AddFault(rule);
    const QString text = Press(1028);
    // The faults are cleared straight after the one press, so only that read meets them.
    m_machine->ClearFaults();
    EXPECT_EQ(text, U("读取隐藏区失败!"));
    EXPECT_EQ(Buffer(), std::vector<uint8_t>(1024, 0));
}

// With 1 sector (512 bytes), the 600-byte file is refused and the buffer kept. The 100-byte file
// loads and is padded with zeros to 512.
TEST_F(HiddenPageTest, ImportAndExport) {
    std::vector<uint8_t> hundred(100);
    std::iota(hundred.begin(), hundred.end(), uint8_t{1});
    WriteFile(Path("100.bin"), hundred);
    WriteFile(Path("600.bin"), std::vector<uint8_t>(600, 0xAB));

    m_dialogs->openAnswer = Path("600.bin");
    Click(Page(), 1035);
    // The buffer is filled first so that "unchanged" can be told apart from "zeroed".
    const std::vector<uint8_t> before = Buffer();
    EXPECT_EQ(Press(1033), U("导入数据的长度过长,请修改扇区数目!"));
    EXPECT_EQ(Buffer(), before);

    m_dialogs->openAnswer = Path("100.bin");
    EXPECT_EQ(Press(1033), QString());
    std::vector<uint8_t> expected = hundred;
    expected.resize(512, 0);
    EXPECT_EQ(Buffer(), expected);

    m_dialogs->openAnswer = Path("missing.bin");
    // A file that cannot be opened raises some message; its text is not checked.
    EXPECT_FALSE(Press(1033).isEmpty());
    EXPECT_EQ(Buffer(), expected);  // unchanged
    m_dialogs->openAnswer.reset();  // Cancel
    // Cancel shows no message and leaves the buffer as it is.
    EXPECT_EQ(Press(1033), QString());

    // Three sectors export 1536 bytes: the 100 imported bytes, then zeros.
    SetCount("3");
    m_dialogs->saveAnswer = Path("out.bin");
    EXPECT_EQ(Press(1034), QString());
    EXPECT_EQ(m_dialogs->lastSuffix, "bin");
    QFile out(Path("out.bin"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray written = out.readAll();
    ASSERT_EQ(written.size(), 1536);
    expected.resize(1536, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<const uint8_t*>(written.constData())));

    // A directory that does not exist makes the save fail with a message, and the buffer stays as
    // it was.
    m_dialogs->saveAnswer = m_dir.filePath(QStringLiteral("no/such/dir/out.bin"));
    EXPECT_FALSE(Press(1034).isEmpty());
    EXPECT_EQ(Buffer(), expected);
}

// The standard fill writes i % 256 from the first byte and leaves the caret at offset 0. Clear
// zeroes the whole sector.
TEST_F(HiddenPageTest, StandardFillAndClear) {
    Click(Page(), 1035);
    std::vector<uint8_t> expected(512);
    for (size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<uint8_t>(i % 256);
    }
    EXPECT_EQ(Buffer(), expected);
    EXPECT_EQ(Page().HexEdit().Core().CaretOffset(), 0);
    Click(Page(), 1036);
    EXPECT_EQ(Buffer(), std::vector<uint8_t>(512, 0));
}

// 999 * 512 = 511488 bytes, and the address column widens to five digits to hold offsets this
// large.
TEST_F(HiddenPageTest, LargeBuffersWidenTheAddressColumn) {
    SetCount("999");
    EXPECT_EQ(Page().BufferSize(), 999u * 512);
    EXPECT_EQ(Page().HexEdit().Core().GetLayout().addressDigits, 5);
}

}  // namespace
}  // namespace quorvan::ui::testing
