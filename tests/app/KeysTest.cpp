// SPDX-License-Identifier: GPL-3.0-or-later
// Key identity and the workflows' gates, on an in-memory simulated machine: units of one physical
// key are one key whatever their serial numbers say; where the system cannot tell the device, the
// serial grouping stays but nothing is written through it; a key without a security area is never
// given a password or told it was opened.
#include <gtest/gtest.h>

#include "AppFixture.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "app/Areas.h"
#include "app/IsoLoad.h"
#include "app/Keys.h"
#include "app/Repartition.h"
#include "app/Security.h"
#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "security/PasswordDigest.h"

#include "../ForwardingSystem.h"

namespace quorvan::app {
namespace {

sim::LayoutRequest CdromAndPublic() {
    sim::LayoutRequest layout;
    layout.mode = 2;
    layout.cdromMb = 8;
    layout.publicMb = 56;
    return layout;
}

TEST_F(AppFixture, KeysSharingASerialNumberStayTwoKeys) {
    for (const std::optional<std::string>& serial :
         {std::optional<std::string>("SAME"), std::optional<std::string>("")}) {
        SCOPED_TRACE("serial \"" + serial.value_or("") + "\"");
        SetUp();
        AddKey(64, serial, CdromAndPublic());  // D (CD-ROM) and E (disk)
        AddKey(32, serial);                    // F
        const KeyList list = ListKeys();
        ASSERT_EQ(list.keys.size(), 2u);
        EXPECT_EQ(list.keys[0].Entry(), "D;E");
        EXPECT_EQ(list.keys[1].Entry(), "F");
        EXPECT_NE(list.keys[0].id, list.keys[1].id);
        EXPECT_FALSE(list.keys[0].ambiguous);
        // The library's own partner answer follows the device too.
        EXPECT_EQ(GetPartnerDriveLetter('D'), 'E');
        EXPECT_EQ(GetPartnerDriveLetter('E'), 'D');
        EXPECT_EQ(GetPartnerDriveLetter('F'), 'F');
        Target target;
        ASSERT_TRUE(ResolveTarget('F', Access::Write, target).Ok());
        EXPECT_EQ(target.key.letters, std::vector<char>{'F'});
        EXPECT_EQ(target.status.total, 32u * 2048);
        TearDown();
    }
}

// A system that cannot tell which physical device a unit belongs to: the simulated machine with
// that one answer withheld.
class BlindVolumes : public platform::Volumes {
public:
    explicit BlindVolumes(platform::Volumes& inner) : m_inner(inner) {}
    std::unique_ptr<platform::Volume> Open(char c) override { return m_inner.Open(c); }
    std::optional<std::string> FileSystemName(char c) override { return m_inner.FileSystemName(c); }
    platform::DriveType GetDriveType(char c) override { return m_inner.GetDriveType(c); }
    uint32_t LogicalDrives() override { return m_inner.LogicalDrives(); }
    std::optional<uint32_t> DeviceNumber(char c) override { return m_inner.DeviceNumber(c); }

private:
    platform::Volumes& m_inner;
};

class BlindSystem : public test::ForwardingSystem {
public:
    explicit BlindSystem(std::shared_ptr<platform::System> inner)
        : test::ForwardingSystem(std::move(inner)), m_volumes(Inner().GetVolumes()) {}
    platform::Volumes& GetVolumes() override { return m_volumes; }

private:
    BlindVolumes m_volumes;
};

TEST_F(AppFixture, WithoutDeviceIdentityASharedSerialIsReadOnly) {
    AddKey(32, "SAME");   // D
    AddKey(32, "SAME");   // E
    AddKey(32, "OTHER");  // F
    platform::Install(std::make_shared<BlindSystem>(m_machine));
    const KeyList list = ListKeys();
    ASSERT_EQ(list.keys.size(), 2u);
    EXPECT_EQ(list.keys[0].Entry(), "D;E");
    EXPECT_TRUE(list.keys[0].ambiguous);
    EXPECT_FALSE(list.keys[1].ambiguous);

    Target target;
    EXPECT_TRUE(ResolveTarget('E', Access::Read, target).Ok());
    const Result write = ResolveTarget('E', Access::Write, target);
    EXPECT_EQ(write.outcome, Outcome::Failed);
    EXPECT_NE(write.message.find("无法分辨"), std::string::npos) << write.message;
    EXPECT_TRUE(ResolveTarget('F', Access::Write, target).Ok());
}

TEST_F(AppFixture, NoKeyAndNoSecurityAreaAreTheirOwnOutcomes) {
    AddKey(32, std::nullopt);  // D, mode 0
    Target target;
    const Result none = ResolveTarget('Z', Access::Read, target);
    EXPECT_EQ(none.outcome, Outcome::NoKey);
    EXPECT_EQ(ExitCode(none.outcome), 3);

    ASSERT_TRUE(ResolveTarget('D', Access::Write, target).Ok());
    DigestSecret password;
    ASSERT_TRUE(DigestOfPassword("anything", password).Ok());
    HintSecret hint;
    for (const Result& result : {Login(target, password), Logout(target), ReadHint(target, hint),
                                 ChangePassword(target, password, password, hint)}) {
        EXPECT_EQ(result.outcome, Outcome::NotInThisMode) << result.message;
        EXPECT_EQ(ExitCode(result.outcome), 4);
    }
    ASSERT_TRUE(ResolveTarget('D', Access::Read, target).Ok());
    EXPECT_EQ(target.status.mode, 0);
}

TEST_F(AppFixture, ChangingThePasswordNeverMovesAKeysMode) {
    // The record's set flag is one of the flags the mode is read from: the library itself must
    // refuse to write a record on a key whose mode has no security area, on every generation.
    for (const char* model : {"SM3252", "SM3255", "3257EN"}) {
        SCOPED_TRACE(model);
        SetUp();
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 64;
        std::string error;
        ASSERT_GE(m_machine->AddKey(options, &error), 0) << error;
        const PasswordDigest digest = security::MakePasswordDigest(std::string_view("x"));
        EXPECT_EQ(ChangeSecurityPassword(digest, digest, "hint", 'D'), 0);
        uint32_t total = 0, pub = 0, security = 0, cdrom = 0, hidden = 0;
        uint8_t writeProtect = 0;
        EXPECT_EQ(GetPartitionInfo(&total, &pub, &security, &cdrom, &hidden, &writeProtect, 'D'),
                  0);
        EXPECT_GT(total, 0u);
        TearDown();
    }
}

TEST_F(AppFixture, AKeyInUseIsRefusedAsBusyBeforeAnythingIsAsked) {
    sim::LayoutRequest layout;
    layout.mode = 0;
    layout.publicMb = 56;
    AddKey(64, std::nullopt, layout);  // D, with a hidden area
    Target target;
    ASSERT_TRUE(ResolveTarget('D', Access::Write, target).Ok());
    RepartitionPlan plan;
    PlanRequest request;
    request.mode = 0;
    {
        // Another program holds the volume, as a mounted file system does.
        const auto held = platform::CurrentSystem().GetVolumes().Open('D');
        ASSERT_TRUE(held && held->LockVolume());
        EXPECT_EQ(CheckHiddenRange(target, 0, 1, areas::HiddenAccess::Write).outcome,
                  Outcome::Busy);
        const Result planned = PlanRepartition(target, request, plan);
        EXPECT_EQ(planned.outcome, Outcome::Busy) << planned.message;
        EXPECT_EQ(ExitCode(planned.outcome), 7);
        // Reading is not changing: the range check for a read still passes.
        EXPECT_TRUE(CheckHiddenRange(target, 0, 1, areas::HiddenAccess::Read).Ok());
    }
    EXPECT_TRUE(CheckHiddenRange(target, 0, 1, areas::HiddenAccess::Write).Ok());
    EXPECT_TRUE(PlanRepartition(target, request, plan).Ok());
}

TEST(ImageSignature, FindsIso9660AndUdfDescriptorsOnly) {
    const auto dir = std::filesystem::temp_directory_path() / "quorvan-signature-test";
    std::filesystem::create_directories(dir);
    const struct {
        const char* name;
        size_t descriptor;  // index of the descriptor that carries the identifier
        const char* id;
        bool recognised;
    } cases[] = {
        {"iso9660", 0, "CD001", true},     {"udf", 1, "NSR02", true},    {"bea", 0, "BEA01", true},
        {"zeros", 0, "\0\0\0\0\0", false}, {"other", 0, "ABCDE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        std::vector<char> bytes(32768 + 4 * 2048, 0);
        std::copy_n(c.id, 5, bytes.begin() + 32768 + c.descriptor * 2048 + 1);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        EXPECT_EQ(HasImageSignature(path.string()), c.recognised);
    }
    // Shorter than the recognition area: not an image.
    std::ofstream(dir / "short", std::ios::binary) << "CD001";
    EXPECT_FALSE(HasImageSignature((dir / "short").string()));
    std::filesystem::remove_all(dir);
}

TEST_F(AppFixture, ACdromUnitAfterTheDiskUnitIsFoundFromEitherLetter) {
    // The key lists its disk unit first, so its CD-ROM unit has the later letter.
    sim::KeyOptions options;
    options.sizeMb = 256;
    options.layout = sim::LayoutRequest{2, 16, 0, 0, std::nullopt};
    options.cdromLast = true;
    std::string error;
    const int key = m_machine->AddKey(options, &error);
    ASSERT_GE(key, 0) << error;
    const auto letters = m_machine->LettersOf(key);
    ASSERT_EQ(letters.size(), 2u);
    ASSERT_EQ(m_machine->UnitKindAt(letters[0]), sim::UnitKind::Disk);
    ASSERT_EQ(m_machine->UnitKindAt(letters[1]), sim::UnitKind::CdRom);

    const auto image = std::filesystem::temp_directory_path() /
                       ("quorvan-cdrom-last-" + std::to_string(::getpid()) + ".iso");
    std::string bytes(2 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i / 2048 + 1);
    }
    std::ofstream(image, std::ios::binary) << bytes;

    for (const char given : letters) {
        SCOPED_TRACE(given);
        const KeyList keys = ListKeys();
        ASSERT_EQ(keys.keys.size(), 1u);  // one key with two units
        Target target;
        ASSERT_TRUE(ResolveTarget(keys, given, Access::Write, target).Ok());
        uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
        uint8_t writeProtect = 0;
        EXPECT_EQ(
            GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect, given),
            2);
        EXPECT_EQ(cdrom, 16u * 2048);
        IsoPlan plan;
        const Result planned = PlanIsoLoad(target, image.string(), plan);
        ASSERT_TRUE(planned.Ok()) << planned.message;
        EXPECT_EQ(plan.check.unit.letter, letters[1]);
        const Result loaded = RunIsoLoad(target, plan, image.string());
        ASSERT_TRUE(loaded.Ok()) << loaded.message;
        const auto unit = m_machine->ReadUnit(letters[1], 0, bytes.size());
        EXPECT_TRUE(unit == std::vector<uint8_t>(bytes.begin(), bytes.end()));
        // The disk unit's first sectors hold its volume, not the image.
        EXPECT_NE(m_machine->ReadUnit(letters[0], 0, 2048), std::vector<uint8_t>(2048, 1));
        std::reverse(bytes.begin(), bytes.end());  // the second load writes other bytes
        std::ofstream(image, std::ios::binary) << bytes;
    }
    std::filesystem::remove(image);
}

}  // namespace
}  // namespace quorvan::app
