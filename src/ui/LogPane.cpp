#include "ui/LogPane.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFile>
#include <QFontDatabase>
#include <QPointer>

#include <memory>

#include "device/Library.h"
#include "ui/DialogPage.h"
#include "ui/Text.h"

namespace quorvan::ui {

LogPane::LogPane(UiContext& context, QWidget* parent) : QWidget(parent), m_context(context) {
    auto layout = std::make_unique<QVBoxLayout>();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&m_view, 1);
    QHBoxLayout& buttons = AddLayout<QHBoxLayout>(*layout);
    buttons.addStretch(1);
    buttons.addWidget(&m_btnCopy);
    buttons.addWidget(&m_btnSave);
    buttons.addWidget(&m_btnHide);
    setLayout(layout.release());

    m_view.setReadOnly(true);
    m_view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_view.setMinimumHeight(m_view.fontMetrics().height() * 6);
    m_view.setLineWrapMode(QPlainTextEdit::NoWrap);
    m_btnCopy.setText(Text("复制日志(&Y)"));
    m_btnSave.setText(Text("保存日志(&V)..."));
    m_btnHide.setText(Text("隐藏日志(&K)"));
    for (QPushButton* button : {&m_btnCopy, &m_btnSave, &m_btnHide}) {
        button->setAutoDefault(false);
    }
    setObjectName(QStringLiteral("log"));
    setAccessibleName(Text("日志"));
    setAccessibleDescription(Text("本次运行的诊断信息"));
    m_view.setObjectName(QStringLiteral("logText"));
    m_view.setAccessibleName(Text("日志内容"));
    m_view.setAccessibleDescription(
        Text("设备库在本次运行中记录的诊断信息,可复制或保存后附在问题报告中"));
    m_btnCopy.setObjectName(QStringLiteral("logCopy"));
    m_btnCopy.setAccessibleName(Text("复制日志"));
    m_btnCopy.setAccessibleDescription(Text("把全部日志复制到剪贴板"));
    m_btnSave.setObjectName(QStringLiteral("logSave"));
    m_btnSave.setAccessibleName(Text("保存日志"));
    m_btnSave.setAccessibleDescription(Text("把全部日志存入文本文件"));
    m_btnHide.setObjectName(QStringLiteral("logHide"));
    m_btnHide.setAccessibleName(Text("隐藏日志"));
    m_btnHide.setAccessibleDescription(Text("关闭日志窗格"));

    connect(&m_btnCopy, &QPushButton::clicked, this, [this] { CopyAll(); });
    connect(&m_btnSave, &QPushButton::clicked, this, [this] { SaveAs(); });
    connect(&m_btnHide, &QPushButton::clicked, this, [this] { hide(); });

    // Lines may come from the image writer's thread: they are queued to this one. The listener
    // is removed in the destructor before the pane goes, and no call runs after that.
    device::SetDebugListener([this](std::string_view text) {
        const QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        QMetaObject::invokeMethod(
            this, [this, line] { Append(line); }, Qt::QueuedConnection);
    });
}

LogPane::~LogPane() {
    device::SetDebugListener({});
}

void LogPane::Append(const QString& text) {
    // The library's texts carry their own line ends.
    QTextCursor end(m_view.document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    m_view.ensureCursorVisible();
}

void LogPane::CopyAll() {
    QApplication::clipboard()->setText(Contents());
}

bool LogPane::SaveAs() {
    const auto path = m_context.dialogs->SaveFile(
        this, QStringLiteral("Text Files (*.txt);;All Files (*)"), QStringLiteral("txt"));
    if (!path) {
        return false;
    }
    QFile file(*path);
    const QByteArray bytes = Contents().toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        m_context.dialogs->Show(this, Text("写入日志文件失败!"));
        return false;
    }
    return true;
}

}  // namespace quorvan::ui
