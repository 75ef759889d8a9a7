// SPDX-License-Identifier: GPL-3.0-or-later
// What the desktop application does before it overwrites a key: it asks, naming the key and the
// plan; it acts on the key that was chosen and on no other, also after a refresh; and the hidden
// page never loses or invents the bytes it writes.
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <numeric>

#include "UiFixture.h"
#include "library/Operations.h"

namespace quorvan::ui::testing {
namespace {

class SafetyTest : public UiFixture {
protected:
    void Choose(const QString& entry) {
        QComboBox& combo = Control<QComboBox>(1000);
        const int index = combo.findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        combo.setCurrentIndex(index);
        m_dialog->OnSelchangeDevice();
    }
    QString Chosen() { return Control<QComboBox>(1000).currentText(); }
    int32_t ModeOf(char letter) {
        uint32_t sizes[5] = {};
        uint8_t writeProtect = 0;
        return GetPartitionInfo(&sizes[0], &sizes[1], &sizes[2], &sizes[3], &sizes[4],
                                &writeProtect, letter);
    }
};

TEST_F(SafetyTest, PartitionAsksNamingTheKeyAndItsPlan) {
    AddKey(1024);                                                                    // D
    const int second = AddKey(512, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});  // E;F
    m_dialog->OnRefresh();
    Choose(QStringLiteral("E;F"));
    CPartDlg& page = m_dialog->PartPage();
    PageControl<QComboBox>(page, 1010).setCurrentIndex(0);

    m_dialogs->answer = Answer::No;
    Click(page, 1015);
    ASSERT_EQ(m_dialogs->asked.size(), 1);
    const QString question = m_dialogs->asked.front();
    EXPECT_TRUE(question.contains(U("盘符 E: 和 F:"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("512 MB"))) << question.toStdString();
    EXPECT_TRUE(question.contains(U("重新分区为模式 0"))) << question.toStdString();
    EXPECT_TRUE(question.contains(U("U盘区"))) << question.toStdString();
    EXPECT_TRUE(m_dialogs->shown.empty());  // no outcome: nothing ran
    m_machine->Replug();
    EXPECT_EQ(m_machine->LettersOf(second).size(), 2u);  // still mode 2

    m_dialogs->answer = Answer::Yes;
    Click(page, 1015);
    EXPECT_EQ(m_dialogs->Take(), U("分区成功，请重新拔插设备!"));
    m_machine->Replug();
    EXPECT_EQ(m_machine->LettersOf(second).size(), 1u);
    EXPECT_EQ(ModeOf('D'), 0);
}

TEST_F(SafetyTest, TheChosenKeyStaysChosenAcrossARefreshAndNeverBecomesAnother) {
    const int first = AddKey(1024);  // D
    AddKey(512);                     // E
    m_dialog->OnRefresh();
    EXPECT_EQ(Chosen(), QStringLiteral("D"));  // listed at start of a refresh: the first key
    Choose(QStringLiteral("E"));
    // Repartition the chosen key into mode 2: after the re-plug it shows two letters.
    CPartDlg& page = m_dialog->PartPage();
    PageControl<QComboBox>(page, 1010).setCurrentIndex(2);
    Click(page, 1015);
    EXPECT_EQ(m_dialogs->Take(), U("分区成功，请重新拔插设备!"));
    m_machine->Replug();
    m_dialog->OnRefresh();
    EXPECT_EQ(Chosen(), QStringLiteral("E;F"));
    EXPECT_EQ(g_chCurDrive, 'E');
    EXPECT_EQ(g_nTotalSizeMB, 512);

    // The chosen key goes away: nothing is chosen, and the pages do nothing for the other key.
    ASSERT_TRUE(m_machine->Unplug('E'));
    m_dialog->OnRefresh();
    EXPECT_EQ(Control<QComboBox>(1000).currentIndex(), -1);
    EXPECT_EQ(g_chCurDrive, 0);
    EXPECT_FALSE(m_dialog->PartPage().isEnabled());
    EXPECT_FALSE(m_dialog->HiddPage().isEnabled());
    EXPECT_EQ(m_machine->LettersOf(first), std::vector<char>{'D'});
    // Choosing again opens the pages.
    Choose(QStringLiteral("D"));
    EXPECT_TRUE(m_dialog->PartPage().isEnabled());
    EXPECT_EQ(g_chCurDrive, 'D');
}

TEST_F(SafetyTest, ActionsOnAKeyThatWasSwappedBehindItsLetterAreRefused) {
    AddKey(1024);  // D
    m_dialog->OnRefresh();
    ASSERT_EQ(g_chCurDrive, 'D');
    // Another key takes the letter before the window has refreshed.
    ASSERT_TRUE(m_machine->Unplug('D'));
    AddKey(512);
    CPartDlg& page = m_dialog->PartPage();
    PageControl<QComboBox>(page, 1010).setCurrentIndex(0);
    Click(page, 1015);
    EXPECT_TRUE(m_dialogs->asked.empty());
    EXPECT_EQ(m_dialogs->Take(), U("请选择要操作的设备!"));
}

class HiddenSafetyTest : public SafetyTest {
protected:
    void SetUp() override {
        SafetyTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        m_key = AddKey(64, sim::LayoutRequest{0, 0, 63, 0, 1});
        m_dialog->OnRefresh();
        ASSERT_TRUE(Tabs().isTabEnabled(CQuorvanManageToolDlg::kHiddenTab));
    }
    CHiddDlg& Page() { return m_dialog->HiddPage(); }

    QTemporaryDir m_dir;
    int m_key = -1;
};

TEST_F(HiddenSafetyTest, WriteAsksAndCanBackUpFirst) {
    const std::vector<uint8_t> before(1024, 0xA5);
    ASSERT_EQ(WriteHiddenSectors('D', 4, 2, before), 1);
    Type(Page(), 1026, QStringLiteral("4"));
    Type(Page(), 1027, QStringLiteral("2"));
    Click(Page(), 1035);  // standard fill

    m_dialogs->answer = Answer::No;
    Click(Page(), 1029);
    ASSERT_EQ(m_dialogs->asked.size(), 1);
    const QString question = m_dialogs->asked.takeFirst();
    EXPECT_TRUE(question.contains(U("2 个扇区"))) << question.toStdString();
    EXPECT_TRUE(question.contains(U("盘符 D:"))) << question.toStdString();
    EXPECT_TRUE(question.contains(U("隐藏扇区 4"))) << question.toStdString();
    EXPECT_TRUE(m_dialogs->backupOffered);
    EXPECT_EQ(m_machine->ReadHidden(m_key, 4, 2), before);

    m_dialogs->answer = Answer::BackUpFirst;
    m_dialogs->saveAnswer = m_dir.filePath(QStringLiteral("backup.bin"));
    Click(Page(), 1029);
    EXPECT_EQ(m_dialogs->Take(), U("写数据到隐藏区成功!"));
    QFile backup(*m_dialogs->saveAnswer);
    ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
    const QByteArray saved = backup.readAll();
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), before);
    std::vector<uint8_t> filled(1024);
    for (size_t i = 0; i < filled.size(); ++i) {
        filled[i] = static_cast<uint8_t>(i % 256);
    }
    EXPECT_EQ(m_machine->ReadHidden(m_key, 4, 2), filled);
}

TEST_F(HiddenSafetyTest, ABufferThatWasNotReadIsWrittenOnlyAfterAWarning) {
    sim::FaultRule rule;
    rule.pattern[0] = 0xD3;  // every hidden read
    rule.mask[0] = 0xFF;
    rule.nth = 0;
    rule.action = sim::FaultRule::Action::CheckCondition;
    m_machine->AddFault(rule);
    Click(Page(), 1028);
    m_machine->ClearFaults();
    EXPECT_EQ(m_dialogs->Take(), U("读取隐藏区失败!"));
    m_dialogs->answer = Answer::No;
    Click(Page(), 1029);
    ASSERT_EQ(m_dialogs->asked.size(), 1);
    EXPECT_TRUE(m_dialogs->asked.front().contains(U("不是从设备读出的")))
        << m_dialogs->asked.front().toStdString();
}

}  // namespace
}  // namespace quorvan::ui::testing
