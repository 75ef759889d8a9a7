// SPDX-License-Identifier: GPL-3.0-or-later
// Fault rules as machine.json and the `sim fault` commands write them: the pattern and mask in
// hex, what the rule matches in the commands' own terms, its action by name and its count.
#include <charconv>

#include "platform/sim/SimStore.h"

namespace quorvan::sim::detail {

using nlohmann::json;

namespace {

std::string HexBytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::optional<std::array<uint8_t, 16>> BytesFromHex(std::string_view text) {
    std::array<uint8_t, 16> bytes{};
    if (text.size() != 2 * bytes.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto [ptr, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        if (ec != std::errc{} || ptr != text.data() + 2 * i + 2) {
            return std::nullopt;
        }
    }
    return bytes;
}

// What a rule matches, as the `sim fault` commands write it: "F0:2A" (op and sub), "2A" (the
// op alone), "C1" for a hub request of that descriptor type; "masked" for a rule of another form.
std::string FaultTarget(const FaultRule& r) {
    const auto hex = [](uint8_t b) { return HexBytes(std::span(&b, 1)); };
    std::array<uint8_t, 16> onlyType{};
    onlyType[3] = 0xFF;
    if (r.hubRequest) {
        return r.mask == onlyType ? hex(r.pattern[3]) : "masked";
    }
    std::array<uint8_t, 16> op{};
    op[0] = 0xFF;
    std::array<uint8_t, 16> opSub = op;
    opSub[1] = 0xFF;
    if (r.mask == op) {
        return hex(r.pattern[0]);
    }
    return r.mask == opSub ? hex(r.pattern[0]) + ":" + hex(r.pattern[1]) : "masked";
}

}  // namespace

json FaultJson(const FaultState& f) {
    const FaultRule& r = f.rule;
    json j = {
        {r.hubRequest ? "hub_request" : "command", FaultTarget(r)},
        {"pattern", HexBytes(r.pattern)},
        {"mask", HexBytes(r.mask)},
        {"nth", r.nth},
        {"every", r.every},
        {"action", std::string(ToName(kFaultActionNames, r.action))},
        {"ms", r.stallMs},
        {"matches", f.matches},
        {"fired", f.matches >= std::max<uint32_t>(r.nth, 1)},
    };
    j["letter"] = r.letter != 0 ? json(std::string(1, r.letter)) : json();
    j["key"] = r.key ? json(*r.key) : json();
    return j;
}

// One rule of machine.json. Throws BadValue for a value out of range.
FaultState FaultFromJson(const json& j) {
    FaultState f;
    FaultRule& r = f.rule;
    r.hubRequest = j.contains("hub_request");
    const auto pattern = BytesFromHex(TextField(j, "pattern", 32));
    const auto mask = BytesFromHex(TextField(j, "mask", 32));
    if (!pattern || !mask) {
        throw BadValue{"a fault's \"pattern\" and \"mask\" must be 16 bytes in hex"};
    }
    r.pattern = *pattern;
    r.mask = *mask;
    r.nth = static_cast<uint32_t>(UnsignedField(j, "nth", 0, 0xFFFFFFFFu));
    r.every = BoolField(j, "every");
    const auto action = FromName(kFaultActionNames, TextField(j, "action", 32));
    if (!action) {
        throw BadValue{"a fault's \"action\" is not a known action"};
    }
    r.action = *action;
    r.stallMs = static_cast<uint32_t>(UnsignedField(j, "ms", 0, 0xFFFFFFFFu));
    if (!Field(j, "letter").is_null()) {
        const std::string letter = TextField(j, "letter", 1);
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
            throw BadValue{"a fault's \"letter\" must be one of A to Z"};
        }
        r.letter = letter[0];
    }
    if (!Field(j, "key").is_null()) {
        r.key = static_cast<size_t>(UnsignedField(j, "key", 0, 0xFFFFFFFFu));
    }
    f.matches = static_cast<uint32_t>(UnsignedField(j, "matches", 0, 0xFFFFFFFFu));
    return f;
}

}  // namespace quorvan::sim::detail
