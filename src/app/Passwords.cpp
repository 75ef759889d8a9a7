// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Passwords.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"

namespace quorvan::app {
namespace {

// Encodes the text into the first `limit` bytes of `out` and sets `length` to the byte count only
// on success. `what` names the field in the message and never its content, so a failed password
// leaves no trace of the password in the text.
Result Convert(std::string_view what, std::string_view utf8, std::span<uint8_t> out, size_t limit,
               size_t& length) {
    // `out` must hold at least `limit` bytes. The hint buffer has 17 bytes and a limit of 16, so
    // its last byte is never written here and stays free for the terminator.
    const auto result = security::Utf8ToCp936(utf8, out.first(limit));
    switch (result.error) {
        case security::Cp936Error::None:
            length = result.length;
            return Result::Success();
        // Text that cannot be a password or hint is wrong input, not a failed operation.
        case security::Cp936Error::TooLong:
            return Result::Failure(Outcome::Usage,
                                   Fill(Tr("%1 is longer than %2 bytes in code page 936"),
                                        {what, std::to_string(limit)}));
        case security::Cp936Error::NotEncodable:
            return Result::Failure(
                Outcome::Usage,
                Fill(Tr("%1 holds a character outside code page 936 (GBK)"), {what}));
        case security::Cp936Error::InvalidUtf8:
            return Result::Failure(Outcome::Usage, Fill(Tr("%1 is not valid UTF-8 text"), {what}));
        // Unavailable means the system's converter is missing, not that the input is wrong, so it
        // falls through to a Failed outcome instead of Usage.
        case security::Cp936Error::Unavailable:
            break;
    }
    return Result::Failure(Outcome::Failed, Tr("this system cannot convert text to code page 936"));
}

}  // namespace

Result DigestOfPassword(std::string_view utf8, DigestSecret& digest) {
    security::Secret<kPasswordLimit> bytes;
    size_t length = 0;
    // The encoded bytes land in a buffer that clears itself, and the message names "the password"
    // rather than the text.
    Result result = Convert(Tr("the password"), utf8, bytes.Span(), kPasswordLimit, length);
    if (!result.Ok()) {
        return result;
    }
    // Only the `length` converted bytes are digested, not the whole 64-byte buffer, so the
    // trailing zeros never enter the digest.
    PasswordDigest made =
        security::MakePasswordDigest(std::span<const uint8_t>(bytes.data(), length));
    std::copy(made.begin(), made.end(), digest.data());
    // `made` is a plain local copy of the digest, so it is wiped once its bytes are in the
    // self-clearing `digest`.
    security::SecureWipe(made);
    return result;
}

Result HintBytes(std::string_view utf8, HintSecret& hint) {
    // Zeroing all 17 bytes first keeps a terminator right after the converted text, and it keeps a
    // shorter hint from inheriting the tail of an earlier one. For example, "ab" fills bytes 0–1
    // and leaves byte 2 zero.
    security::SecureWipe(hint.Array());
    size_t length = 0;
    return Convert(Tr("the hint"), utf8, hint.Span(), kHintLimit, length);
}

const PasswordDigest& AsDigest(const DigestSecret& digest) {
    return digest.Array();
}

std::string_view AsHint(const HintSecret& hint) {
    // strnlen stops at kHintLimit, so a hint that fills all 16 bytes still ends at byte 16 without
    // reading past the limit.
    const auto* text = reinterpret_cast<const char*>(hint.data());
    return std::string_view(text, ::strnlen(text, kHintLimit));
}

std::string HintText(const HintSecret& hint) {
    // Hands over all 16 hint bytes, not the terminator's position; any trimming is left to
    // Cp936ToUtf8.
    return security::Cp936ToUtf8(std::span<const uint8_t>(hint.data(), kHintLimit));
}

}  // namespace quorvan::app
