// What the three tab pages have in common: they are child dialogs laid out from a template in
// dialog units of the page font, their controls carry the template ids as object names, Enter
// and Escape never close anything, and F1 is answered as handled without doing anything.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "ui/DialogUnits.h"

class QGroupBox;
class QLabel;

namespace quorvan::ui {

class DialogPage : public QWidget {
    Q_OBJECT
public:
    explicit DialogPage(QWidget* parent);
    // The template's size in pixels (376 x 213 dialog units for every page).
    QSize TemplateSize() const { return m_units.Size(376, 213); }

protected:
    // Places a control: its template id becomes its object name.
    void Place(QWidget& control, int id, int x, int y, int width, int height);
    // Static texts (-1) and group boxes, owned by the page; a group box lies behind the controls.
    QLabel& AddLabel(const QString& text, int x, int y, int width, int height);
    QGroupBox& AddGroup(const QString& title, int x, int y, int width, int height);

    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

    DialogUnits m_units;

private:
    std::vector<std::unique_ptr<QWidget>> m_statics;
};

}  // namespace quorvan::ui
