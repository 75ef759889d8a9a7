// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop writes only the key the user confirmed: a key unplugged while the question is on the
// screen, with another plugged in at its letter (or into its port), is refused after the answer,
// and the other key is left as it was. The partition page, the ISO load, the hidden page's write
// with its backup, and provisioning.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>

#include "UiFixture.h"
#include "ui/ProvisionDlg.h"

namespace quorvan::ui::testing {
namespace {

constexpr const char* kSerial = "BATCH0001";

class KeySwapPageTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        ASSERT_TRUE(m_dir.isValid());
    }
    int Plug(std::optional<sim::LayoutRequest> layout) {
        sim::KeyOptions options;
        options.sizeMb = 128;
        options.serial = kSerial;
        options.layout = layout;
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return key;
    }
    // While the question is asked, the key at D is unplugged and a key of the same batch (same
    // serial number, model and capacity) is plugged in at D.
    void SwapWhileAsked(std::optional<sim::LayoutRequest> layout) {
        m_dialogs->whileAsked = [this, layout] {
            ASSERT_TRUE(m_machine->Unplug('D'));
            m_other = Plug(layout);
            ASSERT_EQ(m_machine->KeyAt('D'), m_other);
            m_otherBefore = Snapshot(m_other);
        };
    }
    std::vector<uint8_t> Snapshot(int key) const {
        std::vector<uint8_t> all;
        for (const sim::Block block : {sim::Block::Cid, sim::Block::Wpro, sim::Block::Par}) {
            const auto bytes = m_machine->ReadBlock(key, block);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        for (const uint64_t first : {uint64_t{0}, uint64_t{128 * 2048 - 4096}}) {
            const auto flash = m_machine->ReadFlash(key, first, 4096);
            all.insert(all.end(), flash.begin(), flash.end());
        }
        return all;
    }
    void ExpectRefusedAndOtherUntouched() {
        ASSERT_GE(m_other, 0) << "no question was asked";
        EXPECT_EQ(m_dialogs->Take(), U("D: 上的设备已不是您确认的设备"));
        EXPECT_TRUE(Snapshot(m_other) == m_otherBefore);
        EXPECT_FALSE(m_context.Busy());
    }

    QTemporaryDir m_dir;
    int m_other = -1;
    std::vector<uint8_t> m_otherBefore;
};

TEST_F(KeySwapPageTest, Partition) {
    Plug(std::nullopt);
    m_dialog->OnRefresh();
    CPartDlg& page = m_dialog->PartPage();
    PageControl<QComboBox>(page, 1010).setCurrentIndex(0);
    SwapWhileAsked(std::nullopt);
    Click(page, 1015);
    ExpectRefusedAndOtherUntouched();
}

TEST_F(KeySwapPageTest, IsoLoad) {
    const sim::LayoutRequest layout{2, 8, 0, 0, std::nullopt};
    Plug(layout);
    m_dialog->OnRefresh();
    const QString image = m_dir.filePath(QStringLiteral("image.iso"));
    std::ofstream(image.toStdString(), std::ios::binary) << std::string(40 * 2048, 'I');
    CPartDlg& page = m_dialog->PartPage();
    PageControl<QLineEdit>(page, 1018).setText(image);
    SwapWhileAsked(layout);
    Click(page, 1027);
    ExpectRefusedAndOtherUntouched();
    EXPECT_EQ(page.ProgressPhase(), CPartDlg::kPhaseIdle);
}

TEST_F(KeySwapPageTest, HiddenWriteAndItsBackup) {
    const sim::LayoutRequest layout{0, 0, 0, 0, 1};
    Plug(layout);
    m_dialog->OnRefresh();
    CHiddDlg& page = m_dialog->HiddPage();
    Type(page, 1027, QStringLiteral("2"));
    Click(page, 1035);  // standard fill
    m_dialogs->answer = Answer::BackUpFirst;
    m_dialogs->saveAnswer = m_dir.filePath(QStringLiteral("backup.bin"));
    SwapWhileAsked(layout);
    Click(page, 1029);
    ExpectRefusedAndOtherUntouched();
    EXPECT_FALSE(QFile::exists(*m_dialogs->saveAnswer));
}

// Provisioning finds each key again by its id, which on Linux names the port: a key plugged into
// the port of the confirmed one is refused. Here the key in the port answers with another serial.
TEST_F(KeySwapPageTest, Provisioning) {
    const int key = Plug(std::nullopt);
    const std::string recipe = (m_dir.path() + "/recipe.toml").toStdString();
    std::ofstream(recipe) << "[layout]\nmode = 0\n";
    m_context.bringBack = [this](const std::string& id) { m_machine->ReplugDevice(id); };
    ProvisionDlg window(m_context);
    ASSERT_TRUE(window.LoadRecipe(QString::fromStdString(recipe)));
    m_dialogs->whileAsked = [this, key] {
        std::vector<uint8_t> cid = m_machine->ReadBlock(key, sim::Block::Cid);
        const std::vector<uint8_t> serial = {'0', 0, '0', 0, '0', 0, '1', 0};  // "0001" in UTF-16
        const auto at = std::search(cid.begin(), cid.end(), serial.begin(), serial.end());
        ASSERT_NE(at, cid.end());
        *(at + 6) = '7';
        m_machine->WriteBlock(key, sim::Block::Cid, cid);
        m_other = key;
        m_otherBefore = Snapshot(key);
    };
    QSignalSpy ended(&window, &ProvisionDlg::RunEnded);
    ASSERT_TRUE(window.Start());
    ASSERT_TRUE(ended.wait(60000));
    EXPECT_EQ(window.Table().item(0, 5)->text(), U("失败"));
    EXPECT_TRUE(window.Table().item(0, 6)->text().contains(U("D: 上的设备已不是您确认的设备")))
        << window.Table().item(0, 6)->text().toStdString();
    EXPECT_TRUE(Snapshot(key) == m_otherBefore);
}

}  // namespace
}  // namespace quorvan::ui::testing
