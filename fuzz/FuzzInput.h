// SPDX-License-Identifier: GPL-3.0-or-later
// Takes typed values off the front of a fuzzer's input, as the targets need them; past the end
// every value is 0 and every span empty, so a target never reads outside the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quorvan::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_rest(data, size) {}

    template <typename T>
    T Take() {
        T value{};
        const size_t n = std::min(sizeof(T), m_rest.size());
        std::memcpy(&value, m_rest.data(), n);
        m_rest = m_rest.subspan(n);
        return value;
    }
    std::span<const uint8_t> TakeBytes(size_t count) {
        const auto taken = m_rest.first(std::min(count, m_rest.size()));
        m_rest = m_rest.subspan(taken.size());
        return taken;
    }
    std::span<const uint8_t> Rest() const { return m_rest; }
    bool Empty() const { return m_rest.empty(); }

private:
    std::span<const uint8_t> m_rest;
};

}  // namespace quorvan::fuzz
