// SPDX-License-Identifier: GPL-3.0-or-later
// A windows facility that keeps every posted message in a list instead of delivering it. It is
// the default of every system object, what the command-line tool uses, and what tests read.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/System.h"

namespace quorvan::platform {

class RecordingWindows : public Windows {
public:
    bool Post(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void DrainQueue() override;

    // Messages posted so far, in order. Safe to call from any thread.
    std::vector<PostedMessage> Messages() const;
    void Clear();
    // Called (on the posting thread) for every posted message; for progress bars.
    void SetListener(std::function<void(const PostedMessage&)> listener);
    // Called by every DrainQueue, on the draining thread.
    void SetDrainHook(std::function<void()> hook);
    size_t DrainCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<PostedMessage> m_messages;
    std::function<void(const PostedMessage&)> m_listener;
    std::function<void()> m_drainHook;
    size_t m_drains = 0;
};

}  // namespace quorvan::platform
