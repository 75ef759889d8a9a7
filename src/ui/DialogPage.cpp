#include "ui/DialogPage.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>

namespace quorvan::ui {

DialogPage::DialogPage(QWidget* parent) : QWidget(parent), m_units(PageDialogFont()) {
    setFont(PageDialogFont());
    resize(TemplateSize());
}

void DialogPage::Place(QWidget& control, int id, int x, int y, int width, int height) {
    control.setParent(this);
    control.setObjectName(QString::number(id));
    control.setGeometry(m_units.Rect(x, y, width, height));
}

QLabel& DialogPage::AddLabel(const QString& text, int x, int y, int width, int height) {
    auto label = std::make_unique<QLabel>(text, this);
    label->setGeometry(m_units.Rect(x, y, width, height));
    QLabel& result = *label;
    m_statics.push_back(std::move(label));
    return result;
}

QGroupBox& DialogPage::AddGroup(const QString& title, int x, int y, int width, int height) {
    auto group = std::make_unique<QGroupBox>(title, this);
    group->setGeometry(m_units.Rect(x, y, width, height));
    group->lower();
    QGroupBox& result = *group;
    m_statics.push_back(std::move(group));
    return result;
}

void DialogPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();  // neither closes the page
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

bool DialogPage::event(QEvent* event) {
    if (event->type() == QEvent::WhatsThis || event->type() == QEvent::EnterWhatsThisMode) {
        return true;  // help is answered as handled
    }
    return QWidget::event(event);
}

}  // namespace quorvan::ui
