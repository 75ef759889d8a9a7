// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogPage.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>

namespace quorvan::ui {

// The numeric id becomes the object name, so a control can be found by its id. The name and
// description are what accessibility tools read.
void Describe(QWidget& control, int id, const QString& name, const QString& description) {
    control.setObjectName(QString::number(id));
    control.setAccessibleName(name);
    control.setAccessibleDescription(description);
}

// Links each control to the next: {a, b, c} sets a→b and b→c. An empty or one-element list sets
// nothing.
void ChainTabOrder(std::initializer_list<QWidget*> controls) {
    const QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous != nullptr) {
            QWidget::setTabOrder(const_cast<QWidget*>(previous), control);
        }
        previous = control;
    }
}

// m_units is built from the same font the page uses, so widths given in dialog units scale with
// that font.
DialogPage::DialogPage(QWidget* parent) : QWidget(parent), m_units(PageDialogFont()) {
    setFont(PageDialogFont());
}

DialogPage::~DialogPage() {
    // Destroys the labels and groups newest first, one at a time, before QWidget's destructor
    // deletes any remaining children.
    while (!m_statics.empty()) {
        m_statics.pop_back();
    }
}

QVBoxLayout& DialogPage::PageLayout() {
    // Returns the page's vertical layout, creating it on the first call.
    if (auto* existing = qobject_cast<QVBoxLayout*>(layout())) {
        return *existing;
    }
    auto created = std::make_unique<QVBoxLayout>();
    QVBoxLayout& result = *created;
    setLayout(created.release());  // the page owns its layout
    return result;
}

// The label is a child of the page and is also held in m_statics, which deletes it in the page's
// destructor.
QLabel& DialogPage::Label(const QString& text, QWidget* buddy) {
    auto label = std::make_unique<QLabel>(text, this);
    if (buddy != nullptr) {
        label->setBuddy(buddy);
    }
    QLabel& result = *label;
    m_statics.push_back(std::move(label));
    return result;
}

QGroupBox& DialogPage::Group(const QString& title) {
    auto group = std::make_unique<QGroupBox>(title, this);
    QGroupBox& result = *group;
    m_statics.push_back(std::move(group));
    return result;
}

// Converts dialog units to pixels through the page font's metrics.
void DialogPage::MinWidth(QWidget& control, int units) const {
    control.setMinimumWidth(m_units.X(units));
}

void DialogPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // Return, Enter and Escape are consumed, so none of them reaches a parent dialog.
            event->accept();  // neither closes the page
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

bool DialogPage::event(QEvent* event) {
    if (event->type() == QEvent::WhatsThis || event->type() == QEvent::EnterWhatsThisMode) {
        // What's This events are reported as handled, so no help appears.
        return true;  // help is answered as handled
    }
    return QWidget::event(event);
}

}  // namespace quorvan::ui
