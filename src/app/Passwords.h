// SPDX-License-Identifier: GPL-3.0-or-later
// The one road of a typed password and hint to the key: UTF-8 text as the user typed it, then its
// code page 936 bytes (as the Windows tools that set up such keys hand them over), then the MD5
// digest of those bytes. Every buffer on the way is cleared; nothing here logs or keeps the text.
#pragma once

#include <string>
#include <string_view>

#include "app/Outcome.h"
#include "library/Operations.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"
#include "security/SecureWipe.h"

namespace quorvan::app {

// At most 64 bytes of password and 16 of hint in code page 936.
inline constexpr size_t kPasswordLimit = security::kMaxPasswordLength;
inline constexpr size_t kHintLimit = security::kHintSize;

// A fixed-size buffer for a secret (a typed line, a digest, a hint) that clears itself.
template <size_t N>
using Secret = security::Secret<N>;
using DigestSecret = Secret<17>;  // a PasswordDigest that clears itself
using HintSecret = Secret<17>;    // at most 16 code page 936 bytes, zero-terminated
// Clears what held a password or a hint (a typed line, its UTF-8 copy) so that the optimiser
// keeps the clearing; the front ends clear their own buffers with it.
using security::SecureWipe;

// The digest of a password typed as UTF-8. Fails when the text is too long, is not
// UTF-8, or holds a character outside code page 936; the message names no part of the text.
Result DigestOfPassword(std::string_view utf8, DigestSecret& digest);
// The code page 936 bytes of a hint typed as UTF-8; the same failures.
Result HintBytes(std::string_view utf8, HintSecret& hint);

const PasswordDigest& AsDigest(const DigestSecret& digest);
// The hint's bytes up to its terminator.
std::string_view AsHint(const HintSecret& hint);
// The hint as UTF-8 text, for showing it: its code page 936 bytes up to the terminator, converted
// the one way every text from a key is. The caller clears the text (SecureWipe) once shown.
std::string HintText(const HintSecret& hint);

}  // namespace quorvan::app
