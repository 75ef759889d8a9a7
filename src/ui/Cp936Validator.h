// SPDX-License-Identifier: GPL-3.0-or-later
// An edit's limit in code page 936 bytes: passwords and hints reach the key as at most 64 and 16
// bytes of code page 936. Text with a character that code page 936 cannot hold, or longer than
// the limit in bytes, cannot be typed or pasted.
#pragma once

#include <QValidator>

#include "app/Passwords.h"

namespace quorvan::ui {

// The limits of the password and hint edits of both pages.
inline constexpr int kPasswordLimit = static_cast<int>(app::kPasswordLimit);
inline constexpr int kHintLimit = static_cast<int>(app::kHintLimit);

class Cp936Validator : public QValidator {
    Q_OBJECT
public:
    explicit Cp936Validator(int maxBytes, QObject* parent = nullptr)
        : QValidator(parent), m_maxBytes(maxBytes) {}
    State validate(QString& input, int& position) const override;

private:
    int m_maxBytes;
};

}  // namespace quorvan::ui
