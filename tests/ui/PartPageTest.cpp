// SPDX-License-Identifier: GPL-3.0-or-later
// The partition page: the mode and size arithmetic, a repartition of a simulated key with its
// progress and texts, and the ISO load's checks and messages.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <utility>

#include "../ForwardingSystem.h"
#include "UiFixture.h"
#include "app/Provision.h"
#include "areas/IsoLoader.h"
#include "library/Operations.h"
#include "platform/Interruptions.h"
#include "security/PasswordDigest.h"

namespace quorvan::ui::testing {
namespace {

class PartPageTest : public UiFixture {
protected:
    QWidget& Page() { return m_dialog->PartPage(); }
    void ChooseMode(int mode) { PageControl<QComboBox>(Page(), 1010).setCurrentIndex(mode); }
    // CD-ROM, public, security, hidden.
    QStringList Sizes() {
        return {Field(Page(), 1013), Field(Page(), 1021), Field(Page(), 1023), Field(Page(), 1025)};
    }
    std::vector<int> BarValues() {
        const CPartitionBtn& bar = m_dialog->PartPage().PartitionBar();
        return {bar.Value(0), bar.Value(1), bar.Value(2), bar.Value(3)};
    }
    // Sets the four size fields as the program does (no change notification).
    void SetSizes(int cdrom, int publicArea, int security, int hidden) {
        PageControl<QLineEdit>(Page(), 1013).setText(QString::number(cdrom));
        PageControl<QLineEdit>(Page(), 1021).setText(QString::number(publicArea));
        PageControl<QLineEdit>(Page(), 1023).setText(QString::number(security));
        PageControl<QLineEdit>(Page(), 1025).setText(QString::number(hidden));
    }
    QString Status() { return PageControl<QLabel>(Page(), 1017).text(); }
};

TEST_F(PartPageTest, ModeItemsAndInitialState) {
    QComboBox& modes = PageControl<QComboBox>(Page(), 1010);
    ASSERT_EQ(modes.count(), 6);
    EXPECT_EQ(modes.itemText(0), U("模式0  只有U盘区              (1个分区)"));
    EXPECT_EQ(modes.itemText(2), U("模式2  COROM + U盘区          (2个分区)"));
    EXPECT_EQ(modes.itemText(3), U("模式3  U盘区 + 密码区  (2个分区)"));
    EXPECT_EQ(modes.itemText(4), U("模式4  CDROM + U盘区或密码区 (2个分区)"));
    EXPECT_EQ(modes.currentIndex(), 0);
    EXPECT_EQ(Status(), U("就绪"));
    EXPECT_EQ(Sizes(), QStringList({"0", "0", "0", "0"}));
    EXPECT_EQ(m_dialog->PartPage().PartitionBar().Text(4), U("未知"));
}

TEST_F(PartPageTest, ModeChangeEnablesFieldsAndMovesSizes) {
    g_nTotalSizeMB = 1000;
    ChooseMode(1);
    ChooseMode(0);
    EXPECT_EQ(Sizes(), QStringList({"0", "1000", "0", "0"}));
    EXPECT_EQ(BarValues(), std::vector<int>({0, 1000, 0, 0}));

    SetSizes(0, 600, 100, 50);
    ChooseMode(5);  // public and security go to the CD-ROM area; hidden stays
    EXPECT_EQ(Sizes(), QStringList({"700", "0", "0", "50"}));

    struct Enables {
        int mode;
        bool cdrom, publicArea, security, password;
    };
    for (const Enables& e : {Enables{0, false, true, false, false},
                             {1, false, true, true, true},
                             {2, true, true, false, false},
                             {3, false, true, true, true},
                             {4, true, true, true, true},
                             {5, true, false, false, false}}) {
        ChooseMode(e.mode);
        EXPECT_EQ(PageControl<QLineEdit>(Page(), 1013).isEnabled(), e.cdrom) << e.mode;
        EXPECT_EQ(PageControl<QLineEdit>(Page(), 1021).isEnabled(), e.publicArea) << e.mode;
        EXPECT_EQ(PageControl<QLineEdit>(Page(), 1023).isEnabled(), e.security) << e.mode;
        EXPECT_EQ(PageControl<QLineEdit>(Page(), 1014).isEnabled(), e.password) << e.mode;
        EXPECT_EQ(PageControl<QLineEdit>(Page(), 1026).isEnabled(), e.password) << e.mode;
        EXPECT_FALSE(PageControl<QLineEdit>(Page(), 1025).isEnabled());
    }
}

TEST_F(PartPageTest, SizesThatNoLongerFitAreCleared) {
    g_nTotalSizeMB = 500;
    SetSizes(0, 600, 100, 0);
    ChooseMode(3);
    EXPECT_EQ(Sizes(), QStringList({"0", "500", "0", "0"}));
    g_nTotalSizeMB = 0;  // no key: four equal parts
    m_dialog->PartPage().OnSelchangeMode();
    EXPECT_EQ(Sizes(), QStringList({"0", "0", "0", "0"}));
    EXPECT_EQ(BarValues(), std::vector<int>({10, 10, 10, 10}));
}

TEST_F(PartPageTest, SizeChangeKeepsTheSumWithinTheTotal) {
    g_nTotalSizeMB = 1000;
    ChooseMode(4);
    SetSizes(0, 600, 100, 0);
    Type(Page(), 1013, QStringLiteral("200"));  // 200 + 600 + 100 fits: hidden 100
    EXPECT_EQ(Sizes(), QStringList({"200", "600", "100", "100"}));
    EXPECT_TRUE(m_dialogs->shown.empty());
    EXPECT_EQ(BarValues(), std::vector<int>({200, 600, 100, 100}));

    // Too much: said beside the fields while the user types, never in a box that would take
    // the next keys; what was typed stays, and the partition button waits until it fits.
    QLabel& note = PageControl<QLabel>(Page(), CPartDlg::kSizeNoteId);
    QPushButton& partition = PageControl<QPushButton>(Page(), 1015);
    EXPECT_TRUE(note.isHidden());
    Type(Page(), 1013, QStringLiteral("400"));
    EXPECT_TRUE(m_dialogs->shown.empty());
    EXPECT_EQ(Sizes(), QStringList({"400", "600", "100", "0"}));
    EXPECT_FALSE(note.isHidden());
    EXPECT_EQ(note.text(), U("分区容量过大!"));
    EXPECT_FALSE(partition.isEnabled());
    Click(Page(), 1015);
    EXPECT_TRUE(m_dialogs->asked.empty());
    // The next key the user types goes into the field: "40" fits.
    QTest::keyClick(&PageControl<QLineEdit>(Page(), 1013), Qt::Key_Backspace);
    EXPECT_EQ(Sizes(), QStringList({"40", "600", "100", "260"}));
    EXPECT_TRUE(note.isHidden());
    EXPECT_TRUE(partition.isEnabled());

    Type(Page(), 1021, QString());  // an emptied field reads 0
    EXPECT_EQ(Sizes(), QStringList({"40", "0", "100", "860"}));
    EXPECT_TRUE(m_dialogs->shown.empty());
}

TEST_F(PartPageTest, AnEmptyFirstPasswordIsNamedInTheQuestion) {
    AddKey(1024);
    m_dialog->OnRefresh();
    ChooseMode(3);
    SetSizes(0, 800, 200, 24);
    m_dialogs->answer = Answer::No;
    Click(Page(), 1015);
    ASSERT_EQ(m_dialogs->asked.size(), 1);
    EXPECT_TRUE(m_dialogs->asked.back().contains(U("未设密码：任何拿到此U盘的人都能打开密码区")))
        << m_dialogs->asked.back().toStdString();
    // A typed password is named nowhere, and stays typed after a no.
    Type(Page(), 1014, QStringLiteral("pass1234"));
    Click(Page(), 1015);
    ASSERT_EQ(m_dialogs->asked.size(), 2);
    EXPECT_FALSE(m_dialogs->asked.back().contains(U("未设密码")));
    EXPECT_EQ(Field(Page(), 1014), QStringLiteral("pass1234"));
}

TEST_F(PartPageTest, RepartitionShowsProgressAndSetsThePassword) {
    const int key = AddKey(1024);
    m_dialog->OnRefresh();
    ASSERT_EQ(g_nTotalSizeMB, 1024);
    ChooseMode(3);
    SetSizes(0, 800, 200, 24);
    Type(Page(), 1014, QStringLiteral("pass1234"));
    Type(Page(), 1026, QStringLiteral("my hint"));
    QProgressBar& bar = PageControl<QProgressBar>(Page(), 1016);
    std::vector<int> positions;
    std::vector<QString> texts;
    QObject::connect(&bar, &QProgressBar::valueChanged, [&](int value) {
        positions.push_back(value);
        texts.push_back(bar.text());
    });

    Click(Page(), 1015);
    EXPECT_EQ(m_dialogs->Take(), U("分区成功，请重新拔插设备!"));
    // The bar moves through the pauses of both passes (14 s on this key) with the seconds
    // left, up to the end; then it goes back to 0 without a time.
    ASSERT_GE(positions.size(), 20u);
    EXPECT_EQ(positions.back(), 0);
    positions.pop_back();
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), 100);
    EXPECT_EQ(texts.front(), U("1%  剩余14秒"));
    EXPECT_EQ(texts[texts.size() - 2], U("100%  剩余0秒"));
    EXPECT_EQ(bar.text(), QStringLiteral("0%"));
    EXPECT_EQ(Status(), U("就绪"));
    EXPECT_TRUE(PageControl<QPushButton>(Page(), 1015).isEnabled());

    m_machine->Replug();
    const char letter = m_machine->LettersOf(key).front();
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    EXPECT_EQ(
        GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect, letter),
        3);
    EXPECT_EQ(publicArea, 800u * 2048);
    EXPECT_EQ(security, 200u * 2048);
    EXPECT_EQ(hidden, 24u * 2048);
    EXPECT_EQ(SecurityAreaLogin(security::MakePasswordDigest(std::string_view("wrong")), letter),
              0);
    EXPECT_NE(SecurityAreaLogin(security::MakePasswordDigest(std::string_view("pass1234")), letter),
              0);
    std::array<char, 17> hint{};
    ASSERT_NE(GetPasswordHint(hint, letter), 0);
    EXPECT_STREQ(hint.data(), "my hint");
}

TEST_F(PartPageTest, RepartitionWithoutSecurityAreaLeavesThePasswordAlone) {
    const int key = AddKey(1024);
    m_dialog->OnRefresh();
    ChooseMode(2);
    SetSizes(100, 924, 0, 0);
    Click(Page(), 1015);
    EXPECT_EQ(m_dialogs->Take(), U("分区成功，请重新拔插设备!"));
    m_machine->Replug();
    EXPECT_EQ(m_machine->LettersOf(key).size(), 2u);
}

TEST_F(PartPageTest, ClosingTheWindowWaitsForTheRepartitionToEnd) {
    const int key = AddKey(1024);
    m_dialog->show();
    m_dialog->OnRefresh();
    ChooseMode(2);
    SetSizes(100, 924, 0, 0);
    QProgressBar& bar = PageControl<QProgressBar>(Page(), 1016);
    bool closedMidway = false;
    bool visibleAfterClose = false;
    QObject::connect(&bar, &QProgressBar::valueChanged, [&](int value) {
        if (value > 30 && !closedMidway) {
            closedMidway = true;
            m_dialog->close();  // between the passes: neither layout is on the key
            visibleAfterClose = m_dialog->isVisible();
        }
    });
    Click(Page(), 1015);
    ASSERT_TRUE(closedMidway);
    EXPECT_TRUE(visibleAfterClose);
    // The outcome was shown, then the window closed.
    EXPECT_EQ(m_dialogs->Take(), U("分区成功，请重新拔插设备!"));
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(platform::Interrupted(), 0);
    m_machine->Replug();
    EXPECT_EQ(m_machine->LettersOf(key).size(), 2u);
}

TEST_F(PartPageTest, RepartitionResultTexts) {
    // No key chosen: the page asks for one before anything is planned.
    ChooseMode(0);
    Click(Page(), 1015);
    EXPECT_EQ(m_dialogs->Take(), U("请选择要操作的设备!"));
    EXPECT_EQ(Status(), U("就绪"));
    EXPECT_EQ(PageControl<QProgressBar>(Page(), 1016).value(), 0);

    // A hidden area larger than the key.
    AddKey(1024);
    m_dialog->OnRefresh();
    ChooseMode(4);
    SetSizes(100, 100, 100, 5000);
    Click(Page(), 1015);
    EXPECT_EQ(m_dialogs->Take(), U("隐藏区容量过大!"));
}

TEST_F(PartPageTest, RepartitionKeepsOutTheUsersClicks) {
    AddKey(1024);
    m_dialog->OnRefresh();
    ChooseMode(0);
    bool checked = false;
    // Each progress message arrives while the page is inside the library call.
    QObject::connect(&PageControl<QProgressBar>(Page(), 1016), &QProgressBar::valueChanged,
                     [&](int value) {
                         if (value != 0 && !checked) {
                             checked = true;
                             EXPECT_TRUE(m_context.Repartitioning());
                             EXPECT_FALSE(PageControl<QPushButton>(Page(), 1015).isEnabled());
                             EXPECT_FALSE(PageControl<QComboBox>(Page(), 1010).isEnabled());
                             EXPECT_FALSE(PageControl<QPushButton>(Page(), 1027).isEnabled());
                         }
                     });
    Click(Page(), 1015);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(m_context.Busy());
}

// A system whose volumes hold back the commands that `held` picks on their way to the key until
// the test lets them go: the ISO worker stands still at a known command while the test acts.
class GateSystem : public test::ForwardingSystem {
public:
    using Picker = std::function<bool(const platform::PassThroughRequest&)>;
    GateSystem(std::shared_ptr<platform::System> inner, Picker held)
        : test::ForwardingSystem(std::move(inner)),
          m_volumes(Inner().GetVolumes(), *this),
          m_held(std::move(held)) {}
    platform::Volumes& GetVolumes() override { return m_volumes; }

    bool Reached() {
        const std::lock_guard lock(m_mutex);
        return m_reached;
    }
    void Release() {
        {
            const std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void Pass(const platform::PassThroughRequest& request) {
        if (!m_held(request)) {
            return;
        }
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.wait(lock, [this] { return m_released; });
    }

    class GateVolume : public platform::Volume {
    public:
        GateVolume(std::unique_ptr<platform::Volume> inner, GateSystem& gate)
            : m_inner(std::move(inner)), m_gate(gate) {}
        platform::PassThroughOutcome PassThrough(
            const platform::PassThroughRequest& request) override {
            m_gate.Pass(request);
            return m_inner->PassThrough(request);
        }
        bool Flush() override { return m_inner->Flush(); }
        bool LockVolume() override { return m_inner->LockVolume(); }
        bool UnlockVolume() override { return m_inner->UnlockVolume(); }
        bool DismountVolume() override { return m_inner->DismountVolume(); }

    private:
        std::unique_ptr<platform::Volume> m_inner;
        GateSystem& m_gate;
    };

    class GateVolumes : public platform::Volumes {
    public:
        GateVolumes(platform::Volumes& inner, GateSystem& gate) : m_inner(inner), m_gate(gate) {}
        std::unique_ptr<platform::Volume> Open(char letter) override {
            auto volume = m_inner.Open(letter);
            return volume ? std::make_unique<GateVolume>(std::move(volume), m_gate) : nullptr;
        }
        std::optional<std::string> FileSystemName(char letter) override {
            return m_inner.FileSystemName(letter);
        }
        platform::DriveType GetDriveType(char letter) override {
            return m_inner.GetDriveType(letter);
        }
        uint32_t LogicalDrives() override { return m_inner.LogicalDrives(); }
        std::optional<uint32_t> DeviceNumber(char letter) override {
            return m_inner.DeviceNumber(letter);
        }
        std::string Describe(char letter) override { return m_inner.Describe(letter); }
        std::optional<std::string> PhysicalDevice(char letter) override {
            return m_inner.PhysicalDevice(letter);
        }
        std::vector<platform::UnitEntry> Units() override { return m_inner.Units(); }

    private:
        platform::Volumes& m_inner;
        GateSystem& m_gate;
    };

    GateVolumes m_volumes;
    Picker m_held;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};

class IsoTest : public PartPageTest {
protected:
    void SetUp() override {
        PartPageTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
    }
    QString MakeFile(const char* name, uint64_t size) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        std::ofstream(path.toStdString()).close();
        EXPECT_EQ(::truncate(path.toLocal8Bit().constData(), static_cast<off_t>(size)), 0);
        return path;
    }
    // An image whose 64 KiB chunks are filled with their number plus one, so that a chunk that
    // landed elsewhere or not at all shows.
    QString MakeImage(const char* name, uint32_t chunks) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        std::ofstream out(path.toStdString(), std::ios::binary);
        for (uint32_t i = 0; i < chunks; ++i) {
            out << std::string(areas::kIsoChunkBytes, static_cast<char>(i + 1));
        }
        return path;
    }
    char CdromUnit(int key) {
        for (char letter : m_machine->LettersOf(key)) {
            if (m_machine->GetVolumes().GetDriveType(letter) == platform::DriveType::CdRom) {
                return letter;
            }
        }
        ADD_FAILURE() << "no CD-ROM unit";
        return 0;
    }
    void Load(const QString& path) {
        PageControl<QLineEdit>(Page(), 1018).setText(path);
        Click(Page(), 1027);
    }
    QTemporaryDir m_dir;
};

TEST_F(IsoTest, ModesWithoutCdromAreaAreRefusedBeforeThePath) {
    for (int mode : {0, 1, 3}) {
        TearDown();
        SetUp();
        const uint32_t security = mode == 0 ? 0 : 100;
        AddKey(1024, sim::LayoutRequest{mode, 0, 0, security, std::nullopt});
        m_dialog->OnRefresh();
        Load(QStringLiteral("/nonexistent/x.iso"));
        EXPECT_EQ(m_dialogs->Take(), U("当前分区模式不支持此操作!")) << mode;
    }
}

TEST_F(IsoTest, PathAndSizeChecks) {
    AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    m_dialog->OnRefresh();
    Load(m_dir.filePath(QStringLiteral("missing.iso")));
    EXPECT_EQ(m_dialogs->Take(), U("错误的镜像文件路径!"));
    Load(m_dir.path());  // a directory
    EXPECT_EQ(m_dialogs->Take(), U("错误的镜像文件路径!"));

    if (::geteuid() != 0) {  // root may write a read-only file
        const QString readOnly = MakeFile("ro.iso", 2048);
        ::chmod(readOnly.toLocal8Bit().constData(), 0444);
        Load(readOnly);
        EXPECT_EQ(m_dialogs->Take(), U("错误的镜像文件路径!"));
    }

    Load(MakeFile("big.iso", 101ull << 20));
    EXPECT_EQ(m_dialogs->Take(), U("镜像文件大小超过当前CDROM区容量!"));
    EXPECT_EQ(Status(), U("就绪"));
}

TEST_F(IsoTest, LoadReportsItsOutcome) {
    AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    m_dialog->OnRefresh();
    // One byte past the 100 MB CD-ROM area is refused: the size check is exact, so no chunk is
    // ever written past the area.
    Load(MakeFile("edge.iso", (100ull << 20) + 1));
    EXPECT_EQ(m_dialogs->Take(), U("镜像文件大小超过当前CDROM区容量!"));
    EXPECT_EQ(Status(), U("就绪"));

    // An image that fills the area exactly is written.
    Load(MakeFile("exact.iso", 100ull << 20));
    EXPECT_EQ(Status(), U("载入ISO..."));
    EXPECT_EQ(m_dialog->PartPage().ProgressPhase(), CPartDlg::kPhaseIso);
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), size_t{1}, 60000);
    EXPECT_EQ(m_dialogs->Take(), U("载入ISO成功,请重新拔插设备!"));
    EXPECT_EQ(Status(), U("就绪"));
    EXPECT_FALSE(m_context.Busy());

    // An image that fits is written.
    Load(MakeFile("small.iso", 1ull << 20));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), size_t{1}, 60000);
    EXPECT_EQ(m_dialogs->Take(), U("载入ISO成功,请重新拔插设备!"));
    EXPECT_EQ(PageControl<QProgressBar>(Page(), 1016).value(), 0);
}

TEST_F(IsoTest, ProgressFollowsTheWriterInPercent) {
    AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    m_dialog->OnRefresh();
    std::vector<int> positions;
    QObject::connect(&PageControl<QProgressBar>(Page(), 1016), &QProgressBar::valueChanged,
                     [&](int value) {
                         if (m_dialogs->shown.empty()) {
                             positions.push_back(value);  // before the result
                         }
                     });
    Load(MakeFile("four.iso", 4ull << 20));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), size_t{1}, 60000);
    EXPECT_EQ(m_dialogs->Take(), U("载入ISO成功,请重新拔插设备!"));
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.back(), 50);
    EXPECT_EQ(PageControl<QProgressBar>(Page(), 1016).value(), 0);
}

TEST_F(IsoTest, CloseOrSignalStopsTheLoadBetweenTwoBlocksAndSaysHowFar) {
    // The request to stop comes while the last chunk of the first 1 MiB block is on its way; the
    // load ends before the second block, the first written and read back.
    for (const int stop : {platform::kWindowClose, SIGINT}) {
        SCOPED_TRACE(stop);
        TearDown();
        SetUp();
        const int key = AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
        const auto gate =
            std::make_shared<GateSystem>(m_machine, [](const platform::PassThroughRequest& r) {
                const uint32_t block = static_cast<uint32_t>(r.cdb[2] << 24 | r.cdb[3] << 16 |
                                                             r.cdb[4] << 8 | r.cdb[5]);
                return r.cdb[0] == 0x2A && block == 15 * areas::kIsoChunkBlocks;
            });
        platform::Install(gate);
        gate->SetWindows(m_context.windows);
        m_dialog->show();
        m_dialog->OnRefresh();
        const QString image = MakeImage("four.iso", 64);
        ::testing::internal::CaptureStderr();
        Load(image);
        QTRY_VERIFY_WITH_TIMEOUT(gate->Reached(), 60000);
        if (stop == platform::kWindowClose) {
            m_dialog->close();
            EXPECT_TRUE(m_dialog->isVisible());  // the close waits for the safe point
        } else {
            ::raise(SIGINT);  // held: the test goes on
        }
        gate->Release();
        QTRY_VERIFY_WITH_TIMEOUT(!m_context.LoadingIso(), 60000);
        areas::WaitForIsoLoads();
        const std::string errors = ::testing::internal::GetCapturedStderr();

        // Said once: in a message box for the close, on standard error for the signal.
        QString said = QString::fromStdString(errors);
        if (stop == platform::kWindowClose) {
            said = m_dialogs->Take();
            EXPECT_FALSE(m_dialog->isVisible());
            EXPECT_EQ(platform::Interrupted(), 0);
        } else {
            EXPECT_TRUE(m_dialogs->shown.empty());
            EXPECT_EQ(platform::Interrupted(), SIGINT);
            platform::ClearInterrupted();
        }
        EXPECT_TRUE(said.contains(QStringLiteral("1048576")) &&
                    said.contains(QStringLiteral("4194304")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("quorvan iso ") + QChar(CdromUnit(key))))
            << said.toStdString();

        // The first block is on the key; what follows holds what it held before.
        const char unit = CdromUnit(key);
        const auto first =
            m_machine->ReadUnit(unit, 15 * areas::kIsoChunkBytes, areas::kIsoChunkBytes);
        EXPECT_EQ(first, std::vector<uint8_t>(areas::kIsoChunkBytes, 16));
        const auto second = m_machine->ReadUnit(unit, areas::kIsoReadBytes, areas::kIsoChunkBytes);
        EXPECT_EQ(second, std::vector<uint8_t>(areas::kIsoChunkBytes, 0));
        platform::Install(m_machine);
    }
}

TEST_F(IsoTest, LoadIsReadBackBeforeItIsCalledDone) {
    // A key that answers the read-back garbled: the load fails, naming the first differing byte.
    AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    m_dialog->OnRefresh();
    m_machine->AddFault(sim::FaultRule::ForCommand(0x28, 0, sim::FaultRule::Action::Garble, 3));
    Load(MakeImage("two.iso", 32));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), size_t{1}, 60000);
    const QString said = m_dialogs->Take();
    EXPECT_TRUE(said.contains(QString::number(2 * areas::kIsoChunkBytes))) << said.toStdString();
    EXPECT_NE(said, U("载入ISO成功,请重新拔插设备!"));
    EXPECT_FALSE(m_context.Busy());
}

// What the command line says of a command: the message of its --json object.
QString CommandLineMessage(const std::string& arguments) {
    const std::string command = std::string(QUORVAN_CLI) + ' ' + arguments + " </dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(out))
        .object()
        .value(QStringLiteral("message"))
        .toString();
}

// One failure of the image load reads the same from `quorvan iso`, from provisioning and from
// this page: the workflow layer words every outcome once, the part written and the command that
// loads the whole image included.
TEST_F(IsoTest, AFailedLoadReadsTheSameOnTheCommandLineInProvisioningAndOnThePage) {
    // A machine in a folder, which the command line shares with this process.
    const std::string folder = m_dir.filePath(QStringLiteral("machine")).toStdString();
    std::string error;
    m_machine = sim::SimMachine::Create(folder, &error);
    ASSERT_TRUE(m_machine) << error;
    platform::Install(m_machine);
    platform::CurrentSystem().SetWindows(m_context.windows);
    device::ResetLibraryState();
    AddKey(64, sim::LayoutRequest{2, 8, 40, 0, std::nullopt});
    const std::string image = MakeImage("three.iso", 3).toStdString();
    const std::string finish = "quorvan iso D " + image;

    struct Case {
        const char* name;
        sim::FaultRule rule;
        const char* said;  // a part of the text, to show it is this failure's
    };
    using Action = sim::FaultRule::Action;
    const Case cases[] = {
        {"the second write refused", sim::FaultRule::ForCommand(0x2A, 0, Action::CheckCondition, 2),
         "65536"},
        {"the second chunk reads back changed",
         sim::FaultRule::ForCommand(0x28, 0, Action::Garble, 2), "65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_machine->ClearFaults();
        m_machine->AddFault(c.rule);
        const QString commandLine =
            CommandLineMessage("--sim " + folder + " iso D " + image + " --yes --json");

        // Provisioning: the rule goes in as the image step starts, after the repartition.
        m_machine->ClearFaults();
        app::Recipe recipe;
        recipe.layout.mode = 2;
        recipe.layout.cdromMb = 8;
        recipe.layout.publicMb = 40;
        recipe.image = image;
        app::Provisioning provisioning;
        ASSERT_TRUE(app::PlanProvisioning(recipe, app::ListKeys(), {}, provisioning).Ok());
        app::ProvisionOptions options;
        options.bringBack = [this](const app::Key& key) { m_machine->ReplugDevice(key.id); };
        bool added = false;
        options.progress = [&](size_t, const std::string& step, int) {
            if (step == "iso" && !std::exchange(added, true)) {
                m_machine->AddFault(c.rule);
            }
        };
        EXPECT_FALSE(app::RunProvisioning(provisioning, {}, {}, options).Ok());
        QString provisioned;
        for (const app::StepRecord& step : provisioning.keys.at(0).steps) {
            if (step.step == "iso") {
                provisioned = QString::fromStdString(step.message);
            }
        }

        // The page.
        m_machine->ClearFaults();
        m_machine->AddFault(c.rule);
        m_dialog->OnRefresh();
        if (&c == &cases[0]) {
            // The load the command line left unfinished is named once the key is chosen, with
            // the command that finishes it.
            ASSERT_EQ(m_dialogs->shown.size(), size_t{1});
            EXPECT_TRUE(m_dialogs->shown.front().text.contains(QString::fromStdString(finish)))
                << m_dialogs->shown.front().text.toStdString();
        }
        m_dialogs->shown.clear();
        Load(QString::fromStdString(image));
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), size_t{1}, 60000);
        const QString page = m_dialogs->Take();

        EXPECT_TRUE(commandLine.contains(QString::fromLatin1(c.said)) &&
                    commandLine.contains(QString::fromStdString(finish)))
            << commandLine.toStdString();
        EXPECT_EQ(provisioned, commandLine);
        EXPECT_EQ(page, commandLine);
    }
}

TEST_F(IsoTest, WriterThatCannotReachTheKeyIsAFailure) {
    AddKey(1024, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    m_dialog->OnRefresh();
    PageControl<QLabel>(Page(), 1017).setText(U("载入ISO..."));
    platform::CurrentSystem().GetWindows().Post(m_dialog->PartPage().WindowHandle(),
                                                WM_ISO_OPEN_FAIL, 0, 0);
    QTRY_COMPARE(m_dialogs->shown.size(), size_t{1});
    EXPECT_EQ(m_dialogs->Take(), U("载入ISO失败!"));
    EXPECT_EQ(Status(), U("就绪"));
}

}  // namespace
}  // namespace quorvan::ui::testing
