// SPDX-License-Identifier: GPL-3.0-or-later
// Digest.h through Windows' CNG (BCrypt), the system's own provider of MD5 and SHA-256.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/Digest.h"

namespace quorvan::platform {
namespace {

bool Succeeded(NTSTATUS status) {
    return status >= 0;
}

struct AlgorithmCloser {
    void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashCloser {
    void operator()(BCRYPT_HASH_HANDLE handle) const { BCryptDestroyHash(handle); }
};

}  // namespace

struct Digest::State {
    std::unique_ptr<void, AlgorithmCloser> algorithm;
    std::unique_ptr<void, HashCloser> hash;
    DWORD length = 0;
};

Digest::Digest(DigestKind kind) : m_state(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    const wchar_t* name = kind == DigestKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    // Both are part of every Windows; without them a wrong digest could lock users out, so stop.
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0))) {
        std::abort();
    }
    m_state->algorithm.reset(algorithm);
    ULONG got = 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Succeeded(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH,
                                     reinterpret_cast<PUCHAR>(&m_state->length),
                                     sizeof m_state->length, &got, 0)) ||
        !Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        std::abort();
    }
    m_state->hash.reset(hash);
}

Digest::~Digest() = default;

void Digest::Update(std::span<const uint8_t> data) {
    // BCryptHashData takes at most 4 GiB - 1 bytes per call.
    while (!data.empty()) {
        const auto piece = static_cast<ULONG>(std::min<size_t>(data.size(), 1U << 30));
        if (!Succeeded(
                BCryptHashData(m_state->hash.get(), const_cast<PUCHAR>(data.data()), piece, 0))) {
            std::abort();
        }
        data = data.subspan(piece);
    }
}

std::vector<uint8_t> Digest::Finish() {
    std::vector<uint8_t> value(m_state->length);
    if (!Succeeded(BCryptFinishHash(m_state->hash.get(), value.data(),
                                    static_cast<ULONG>(value.size()), 0))) {
        std::abort();
    }
    return value;
}

}  // namespace quorvan::platform
