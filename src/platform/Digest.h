// SPDX-License-Identifier: GPL-3.0-or-later
// Message digests from the system's own cryptography: libcrypto on Linux, CNG (BCrypt) on
// Windows. The same bytes in give the same digest on both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvan::platform {

enum class DigestKind : uint8_t { Md5, Sha256 };

// A digest computed piece by piece. A system that cannot compute it (which no supported one
// does) stops the program rather than give a wrong digest.
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(std::span<const uint8_t> data);
    // The digest of everything given; the object takes no more data after this.
    std::vector<uint8_t> Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of `data` in one call.
inline std::vector<uint8_t> DigestOf(DigestKind kind, std::span<const uint8_t> data) {
    Digest digest(kind);
    digest.Update(data);
    return digest.Finish();
}

}  // namespace quorvan::platform
