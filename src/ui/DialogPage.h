// SPDX-License-Identifier: GPL-3.0-or-later
// What the three tab pages have in common: their controls carry the template ids as object
// names and sit in Qt layouts whose minimum sizes come from the dialog units of the page font,
// so that a page keeps its arrangement at the default size and grows with the window. Enter and
// Escape never close anything, and F1 is answered as handled without doing anything.
#pragma once

#include <QBoxLayout>
#include <QGridLayout>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <memory>
#include <vector>

#include "ui/DialogUnits.h"

class QGroupBox;
class QLabel;

namespace quorvan::ui {

// Names a control for the tests and for assistive technology: its template id as the object
// name, and an accessible name and description.
void Describe(QWidget& control, int id, const QString& name, const QString& description);

// A layout handed to a parent layout, which owns it from then on (as Qt's layouts own their
// children); returns it for filling.
template <typename Layout>
Layout& AddLayout(QBoxLayout& parent, int stretch = 0) {
    auto layout = std::make_unique<Layout>();
    Layout& result = *layout;
    parent.addLayout(layout.release(), stretch);
    return result;
}

// Tab visits the controls in this order.
void ChainTabOrder(std::initializer_list<QWidget*> controls);

class DialogPage : public QWidget {
    Q_OBJECT
public:
    explicit DialogPage(QWidget* parent);
    ~DialogPage() override;
    DialogPage(const DialogPage&) = delete;
    DialogPage& operator=(const DialogPage&) = delete;
    // The template's size in pixels (376 x 213 dialog units for every page).
    QSize TemplateSize() const { return m_units.Size(376, 213); }

protected:
    // Static texts and group boxes, owned by the page. A label's buddy is the control it names.
    QLabel& Label(const QString& text, QWidget* buddy = nullptr);
    QGroupBox& Group(const QString& title);
    // The page's own top-level layout, created on first use.
    QVBoxLayout& PageLayout();
    // At least `units` dialog units wide; a control that must not shrink below its template.
    void MinWidth(QWidget& control, int units) const;

    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

    DialogUnits m_units;

private:
    // Newest first when the page goes: a label goes before the group box that holds it.
    std::vector<std::unique_ptr<QWidget>> m_statics;
};

}  // namespace quorvan::ui
