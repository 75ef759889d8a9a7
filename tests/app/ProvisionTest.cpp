// SPDX-License-Identifier: GPL-3.0-or-later
// Provisioning on an in-memory simulated machine: a recipe is read with its errors named, every
// key that fits is brought to the recipe (checked against the machine's own view of each key),
// keys that do not fit are skipped with the reason, and a key that fails leaves the others alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/Provision.h"
#include "app/Security.h"
#include "device/DiskInfo.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::app {
namespace {

namespace fs = std::filesystem;

class Provision : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
        m_dir = fs::temp_directory_path() / ("quorvan-provision-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_image.resize(40 * 2048);
        for (size_t i = 0; i < m_image.size(); ++i) {
            m_image[i] = static_cast<char>(i * 7 + i / 2048);
        }
        m_payload = std::string(1500, 'P');
        Write("product.iso", m_image);
        Write("payload.bin", m_payload);
    }
    void TearDown() override {
        platform::Install(nullptr);
        fs::remove_all(m_dir);
    }

    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    Result Parse(const std::string& text, Recipe& recipe) {
        Write("recipe.toml", text);
        return ParseRecipe(m_dir / "recipe.toml", recipe);
    }
    int AddKey(const std::string& model, uint32_t sizeMb) {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = sizeMb;
        std::string error;
        const int index = m_machine->AddKey(options, &error);
        EXPECT_GE(index, 0) << error;
        return index;
    }
    static constexpr const char* kRecipe = R"(
[layout]
mode = 4
cdrom = "1M"
public = "rest"
security = "16M"
hidden = "1M"
[iso]
image = "product.iso"
[security]
hint = "hint"
[hidden]
payload = "payload.bin"
start = 3
[match]
models = ["3257EN", "SM3255"]
min_capacity = "64M"
)";

    std::shared_ptr<sim::SimMachine> m_machine;
    fs::path m_dir;
    std::string m_image;
    std::string m_payload;
};

TEST_F(Provision, RecipeErrorsNameTheLineAndTheField) {
    const std::string where = (m_dir / "recipe.toml").string();
    const auto line = [&](int n) { return Fill(Tr("%1, line %2: "), {where, std::to_string(n)}); };
    const struct {
        std::string text;
        std::string says;  // a part of the message, in the locale's language
    } cases[] = {
        {"[iso]\nimage = \"product.iso\"\n", "[layout]"},
        {"[layout]\nmode = 7\n", line(2) + Tr("[layout] mode must be a number from 0 to 5")},
        {"[layout]\nmode = \"0\"\n", line(2) + Tr("[layout] mode must be a number from 0 to 5")},
        {"[layout]\nmode = 0\npublic = \"12X\"\n", line(3) + "[layout] public: "},
        {"[layout]\nmode = 0\npublic = 1.5\n",
         line(3) + Fill(Tr("%1 must be a size such as \"100M\" or \"rest\""), {"[layout] public"})},
        {"[layout]\nmode = 3\nsecurity = \"rest\"\n", line(3) + "[layout] security"},
        {"[layout]\nmode = 3\n", "[layout] security"},
        {"[layout]\nmode = 2\ncdrom = \"rest\"\n", line(3) + "[layout] cdrom"},
        {"[layout]\nmode = 2\ncdrom = 8\n[iso]\nimage = \"missing.iso\"\n", "missing.iso"},
        // Wrong types are refused, never read as an empty or a default value.
        {"[layout]\nmode = 0\n[match]\nmodels = [3]\n",
         line(4) + Tr("[match] models must be a list of strings")},
        {"[layout]\nmode = 0\n[match]\nmodels = \"SM3255\"\n",
         line(4) + Tr("[match] models must be a list of strings")},
        {"[layout]\nmode = 0\n[match]\nmodels = []\n", line(4) + "[match] models"},
        {"[layout]\nmode = 0\n[match]\nmin_capacity = \"1.5G\"\n",
         line(4) + "[match] min_capacity"},
        {"[layout]\nmode = 0\n[hidden]\npayload = \"payload.bin\"\nstart = \"100\"\n",
         line(5) + Tr("[hidden] start must be a sector number (a whole number, no quotes)")},
        {"[layout]\nmode = 0\n[hidden]\npayload = \"payload.bin\"\nstart = -1\n",
         line(5) + "[hidden] start"},
        {"[layout]\nmode = 3\nsecurity = 8\n[security]\nhint = 12345\n",
         line(5) + Fill(Tr("[%1] %2 must be a text in quotes"), {"security", "hint"})},
        {"[layout]\nmode = 2\ncdrom = 8\n[iso]\nimage = 7\n",
         line(5) + Fill(Tr("[%1] %2 must be a text in quotes"), {"iso", "image"})},
        // Unknown names, a misspelt table above all, are refused rather than ignored.
        {"[layout]\nmode = 0\n[macth]\nmodels = [\"SM3255\"]\n",
         line(3) + Fill(Tr("unknown table [%1]"), {"macth"})},
        {"[layout]\nmode = 0\nhiden = 1\n",
         line(3) + Fill(Tr("unknown name %1 in [%2]"), {"hiden", "layout"})},
        {"mode = 0\n[layout]\nmode = 0\n", line(1) + Fill(Tr("unknown name %1"), {"mode"})},
        {"[layout]\nmode = 0\n[match]\nmodel = [\"SM3255\"]\n",
         line(4) + Fill(Tr("unknown name %1 in [%2]"), {"model", "match"})},
        {"layout = 0\n", line(1) + Fill(Tr("%1 must be a table: [%1]"), {"layout"})},
        {"[layout\n", line(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Recipe recipe;
        const Result result = Parse(c.text, recipe);
        EXPECT_EQ(result.outcome, Outcome::Usage);
        EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
        EXPECT_NE(result.message.find("recipe.toml"), std::string::npos) << result.message;
    }
    Recipe recipe;
    ASSERT_TRUE(Parse(kRecipe, recipe).Ok());
    EXPECT_EQ(recipe.layout.mode, 4);
    EXPECT_EQ(recipe.layout.cdromMb, 1u);
    EXPECT_FALSE(recipe.layout.publicMb);  // "rest"
    EXPECT_EQ(recipe.image, (m_dir / "product.iso").string());
    EXPECT_EQ(recipe.payloadStart, 3u);
    EXPECT_EQ(recipe.minCapacityMb, 64u);
}

// Twenty-four keys of mixed models and sizes, some beyond the letters: the ones of another model
// or too small are skipped with the reason, one key whose every command fails ends failed, and
// every other key holds the recipe as the machine itself sees it.
TEST_F(Provision, MixedMachineEveryFittingKeyHoldsTheRecipe) {
    for (int i = 0; i < 24; ++i) {
        const char* models[] = {"3257EN", "SM3255", "SM3252"};
        AddKey(models[i % 3], i % 4 == 3 ? 32 : 128 + 64 * static_cast<uint32_t>(i % 5));
    }
    Recipe recipe;
    ASSERT_TRUE(Parse(kRecipe, recipe).Ok());
    Provisioning provisioning;
    ASSERT_TRUE(PlanProvisioning(recipe, ListKeys(), {}, provisioning).Ok());
    ASSERT_EQ(provisioning.keys.size(), 24u);

    // A key with a letter fails every command from now on.
    const ProvisionKey* faulty = nullptr;
    for (const ProvisionKey& pk : provisioning.keys) {
        if (pk.result == KeyResult::Pending && !pk.key.letters.empty()) {
            faulty = &pk;
            break;
        }
    }
    ASSERT_NE(faulty, nullptr);
    sim::FaultRule rule;
    rule.letter = faulty->key.letters.front();
    rule.nth = 0;
    m_machine->AddFault(rule);

    DigestSecret password;
    HintSecret hint;
    ASSERT_TRUE(DigestOfPassword("pw", password).Ok());
    ASSERT_TRUE(HintBytes("hint", hint).Ok());
    ProvisionOptions options;
    options.jobs = 4;
    options.comeBackMs = 2000;
    options.bringBack = [this](const Key& key) { m_machine->ReplugDevice(key.id); };
    EXPECT_FALSE(RunProvisioning(provisioning, password, hint, options).Ok());
    m_machine->ClearFaults();

    int ok = 0;
    for (const ProvisionKey& pk : provisioning.keys) {
        SCOPED_TRACE(pk.key.id + " " + pk.model + " " + std::to_string(pk.capacityMb) + " MB");
        if (&pk == faulty) {
            EXPECT_EQ(pk.result, KeyResult::Failed);
            EXPECT_FALSE(pk.reason.empty());
            continue;
        }
        if (pk.model == "SM3252") {
            EXPECT_EQ(pk.result, KeyResult::Skipped);
            EXPECT_NE(pk.reason.find("型号"), std::string::npos) << pk.reason;
            continue;
        }
        if (pk.capacityMb < 64) {
            EXPECT_EQ(pk.result, KeyResult::Skipped);
            EXPECT_NE(pk.reason.find("容量"), std::string::npos) << pk.reason;
            continue;
        }
        ASSERT_EQ(pk.result, KeyResult::Ok) << pk.reason;
        ++ok;
        const int index = std::stoi(pk.key.id.substr(4));
        Target target;
        ASSERT_TRUE(ResolveTarget(KeyRef{0, pk.key.id}, Access::Write, target).Ok());
        EXPECT_EQ(target.status.mode, 4);
        EXPECT_EQ(target.status.security, 16u * 2048);
        // The CD-ROM unit as a host reads it, and the hidden sectors, from the machine itself.
        const auto cdrom = m_machine->ReadUnit(target.key.letters.front(), 0, m_image.size());
        EXPECT_TRUE(std::string(cdrom.begin(), cdrom.end()) == m_image);
        const auto hidden = m_machine->ReadHidden(index, 3, 3);
        EXPECT_EQ(std::string(hidden.begin(), hidden.begin() + m_payload.size()), m_payload);
        EXPECT_TRUE(Login(target, password).Ok());
        EXPECT_TRUE(m_machine->LoggedIn(index));
    }
    EXPECT_GE(ok, 8);
    const nlohmann::json report = ProvisionReport(provisioning);
    EXPECT_EQ(report["keys"].size(), 24u);
    EXPECT_EQ(report["image_sha256"].get<std::string>().size(), 64u);
}

// The run's outcome counts the keys the recipe selects: keys its [match] leaves out (another
// model, below min_capacity) are reported but fail nothing, while a matching key that is skipped
// for another reason (gone before the plan) fails the run, and so does a run that selects none.
TEST_F(Provision, KeysLeftOutByMatchFailNothing) {
    AddKey("3257EN", 128);  // sim:0, matches
    AddKey("SM3252", 128);  // sim:1, another model
    AddKey("3257EN", 32);   // sim:2, below min_capacity
    AddKey("SM3255", 128);  // sim:3, matches, but pulled before the plan
    Recipe recipe;
    ASSERT_TRUE(Parse(kRecipe, recipe).Ok());
    DigestSecret password;
    HintSecret hint;
    ProvisionOptions options;
    options.bringBack = [this](const Key& key) { m_machine->ReplugDevice(key.id); };
    const auto run = [&](const KeyList& keys, std::vector<std::string> ids, Provisioning& p) {
        EXPECT_TRUE(PlanProvisioning(recipe, keys, std::move(ids), p).Ok());
        return RunProvisioning(p, password, hint, options);
    };

    Provisioning selected;
    const Result ok = run(ListKeys(), {"sim:0", "sim:1", "sim:2"}, selected);
    EXPECT_TRUE(ok.Ok()) << ok.message;
    ASSERT_EQ(selected.keys.size(), 3u);
    EXPECT_EQ(selected.keys[0].result, KeyResult::Ok);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(selected.keys[i].result, KeyResult::Skipped);
        EXPECT_TRUE(selected.keys[i].leftOut);
        EXPECT_EQ(ProvisionReport(selected)["keys"][i]["left_out"], true);
    }
    EXPECT_NE(ok.message.find("[match]"), std::string::npos) << ok.message;

    Provisioning none;
    EXPECT_FALSE(run(ListKeys(), {"sim:1", "sim:2"}, none).Ok());

    const KeyList before = ListKeys();
    const Key* pulled = before.FindById("sim:3");
    ASSERT_NE(pulled, nullptr);
    ASSERT_TRUE(m_machine->Unplug(pulled->letters.front()));
    Provisioning gone;
    EXPECT_FALSE(run(before, {"sim:1", "sim:3"}, gone).Ok());
    ASSERT_EQ(gone.keys.size(), 2u);
    EXPECT_EQ(gone.keys[1].result, KeyResult::Skipped);
    EXPECT_FALSE(gone.keys[1].leftOut);
}

// A stop before the run starts no key; each ends failed with the reason.
TEST_F(Provision, AStopStartsNoFurtherKey) {
    AddKey("3257EN", 128);
    AddKey("3257EN", 128);
    Recipe recipe;
    ASSERT_TRUE(Parse(kRecipe, recipe).Ok());
    Provisioning provisioning;
    ASSERT_TRUE(PlanProvisioning(recipe, ListKeys(), {}, provisioning).Ok());
    const std::atomic<bool> stop{true};
    ProvisionOptions options;
    options.stop = &stop;
    DigestSecret password;
    HintSecret hint;
    EXPECT_FALSE(RunProvisioning(provisioning, password, hint, options).Ok());
    for (const ProvisionKey& pk : provisioning.keys) {
        EXPECT_EQ(pk.result, KeyResult::Failed);
        EXPECT_NE(pk.reason.find("停止"), std::string::npos);
    }
    Target target;
    ASSERT_TRUE(ResolveTarget('D', Access::Read, target).Ok());
    EXPECT_EQ(target.status.mode, 0);
}

// Letters lent to units are the lending thread's own.
TEST(UnitAliases, AreTheThreadsOwnAndShareALetterForOneUnit) {
    const platform::UnitAliases outer({"sim:1/0", "sim:1/1"});
    ASSERT_EQ(outer.Letters(), (std::vector<char>{'X', 'Y'}));
    {
        const platform::UnitAliases inner({"sim:1/1", "sim:2/0"});
        EXPECT_EQ(inner.Letters(), (std::vector<char>{'Y', 'Z'}));
        const platform::UnitAliases full({"sim:3/0"});
        EXPECT_TRUE(full.Letters().empty());
    }
    EXPECT_EQ(platform::AliasedUnit('Y'), "sim:1/1");
    EXPECT_EQ(platform::AliasedUnit('Z'), std::nullopt);
    std::optional<std::string> elsewhere = "unset";
    std::thread([&elsewhere] { elsewhere = platform::AliasedUnit('X'); }).join();
    EXPECT_EQ(elsewhere, std::nullopt);
}

}  // namespace
}  // namespace quorvan::app
