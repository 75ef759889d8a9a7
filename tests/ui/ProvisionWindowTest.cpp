// SPDX-License-Identifier: GPL-3.0-or-later
// The provisioning window on an in-memory simulated machine: a recipe lists every key with what
// happens to it, a run shows each key's result in the table, a missing password is asked for
// before anything starts, and the report is saved where the user says.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fstream>

#include "UiFixture.h"
#include "ui/ProvisionDlg.h"

namespace quorvan::ui::testing {
namespace {

class ProvisionWindowTest : public UiFixture {
protected:
    QString WriteRecipe() {
        std::ofstream(Path("product.iso"), std::ios::binary) << std::string(8 * 2048, 'I');
        std::ofstream(Path("payload.bin"), std::ios::binary) << std::string(700, 'P');
        std::ofstream(Path("recipe.toml")) << "[layout]\nmode = 4\ncdrom = \"1M\"\npublic = "
                                              "\"rest\"\nsecurity = \"16M\"\nhidden = \"1M\"\n"
                                              "[iso]\nimage = \"product.iso\"\n"
                                              "[hidden]\npayload = \"payload.bin\"\n"
                                              "[match]\nmodels = [\"3257EN\"]\n";
        return QString::fromStdString(Path("recipe.toml"));
    }
    std::string Path(const std::string& name) const {
        return (m_dir.path() + "/").toStdString() + name;
    }

    QTemporaryDir m_dir;
};

TEST_F(ProvisionWindowTest, RunsTheMatchingKeysAndSavesTheReport) {
    AddKey(128);
    AddKey(128, std::nullopt, "SM3252");
    AddKey(96);
    m_context.bringBack = [this](const std::string& id) { m_machine->ReplugDevice(id); };
    ProvisionDlg window(m_context);
    ASSERT_TRUE(window.LoadRecipe(WriteRecipe()));
    QTableWidget& table = window.Table();
    ASSERT_EQ(table.rowCount(), 3);
    EXPECT_EQ(table.item(1, 5)->text(), QString::fromUtf8("跳过"));
    EXPECT_TRUE(table.item(1, 6)->text().contains(QString::fromUtf8("型号")));

    // No password: asked for, nothing started.
    EXPECT_FALSE(window.Start());
    EXPECT_FALSE(m_dialogs->Take().isEmpty());
    EXPECT_TRUE(m_dialogs->asked.isEmpty());

    window.Password().setText(QStringLiteral("secret"));
    QSignalSpy ended(&window, &ProvisionDlg::RunEnded);
    ASSERT_TRUE(window.Start());
    EXPECT_TRUE(m_context.Busy());
    ASSERT_TRUE(ended.wait(60000));  // returns when the run ends
    ASSERT_FALSE(window.Running());
    EXPECT_FALSE(m_context.Busy());
    EXPECT_EQ(table.item(0, 5)->text(), QString::fromUtf8("成功")) << table.item(0, 6)->text().toStdString();
    EXPECT_EQ(table.item(2, 5)->text(), QString::fromUtf8("成功")) << table.item(2, 6)->text().toStdString();
    EXPECT_EQ(table.item(0, 4)->text(), QString::fromUtf8("成功"));
    EXPECT_TRUE(m_machine->ReadHidden(0, 0, 1)[0] == 'P');

    m_dialogs->saveAnswer = QString::fromStdString(Path("report.json"));
    ASSERT_TRUE(window.SaveReport());
    QFile file(*m_dialogs->saveAnswer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(report["keys"].toArray().size(), 3);
    EXPECT_EQ(report["keys"].toArray()[1].toObject()["result"].toString(), "skipped");
}

}  // namespace
}  // namespace quorvan::ui::testing
