// SPDX-License-Identifier: GPL-3.0-or-later
// Clearing memory that held a password, a digest, a tag or a hint. A plain memset before a
// buffer dies may be removed by the compiler; explicit_bzero is kept. Secret<N> is a fixed-size
// byte array that clears itself when it goes out of scope, for the short-lived copies that the
// password operations make.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvan::security {

// Sets the bytes to zero in a way the optimiser does not drop.
void SecureWipe(void* data, size_t length);

template <typename T, size_t N>
void SecureWipe(std::array<T, N>& data) {
    SecureWipe(data.data(), sizeof(T) * N);
}

// Clears the string's whole capacity, not only its current length, then empties it.
void SecureWipe(std::string& text);

template <size_t N>
class Secret {
public:
    Secret() = default;
    ~Secret() { SecureWipe(m_bytes); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    static constexpr size_t size() { return N; }
    uint8_t& operator[](size_t i) { return m_bytes[i]; }
    const uint8_t& operator[](size_t i) const { return m_bytes[i]; }
    std::array<uint8_t, N>& Array() { return m_bytes; }
    const std::array<uint8_t, N>& Array() const { return m_bytes; }
    std::span<uint8_t, N> Span() { return m_bytes; }
    std::span<const uint8_t, N> Span() const { return m_bytes; }

private:
    std::array<uint8_t, N> m_bytes{};
};

}  // namespace quorvan::security
