#include "app/Security.h"

#include "library/Modes.h"
#include "security/PasswordRecord.h"

namespace quorvan::app {

namespace {

// The volume lock needs the rights; the hub path opens no volume and so has none to take.
Result CheckNotInUseWithRights(const Target& target) {
    return target.withoutRights ? Result::Success() : CheckNotInUse(target);
}

}  // namespace

Result CheckHasSecurityArea(const Target& target) {
    // Without rights the mode cannot be read: the key's answer to the hub request tells.
    if (target.withoutRights || ModeHasSecurity(target.status.mode)) {
        return Result::Success();
    }
    return Result::Failure(Outcome::NotInThisMode,
                           "the key at " + DrivesText(target.key) + " is in mode " +
                               std::to_string(target.status.mode) + ", which has no security area");
}

Result Login(const Target& target, const DigestSecret& password) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUseWithRights(target); !busy.Ok()) {
        return busy;
    }
    // The call gives the login state afterwards: 1 when the area is open.
    if (SecurityAreaLogin(AsDigest(password), target.letter) == 0) {
        return Result::Failure(Outcome::WrongPassword, "登录失败!");
    }
    return Result::Success("登录成功!");
}

Result Logout(const Target& target) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUseWithRights(target); !busy.Ok()) {
        return busy;
    }
    // A closed area reads 0 afterwards.
    if (SecurityAreaLogin(security::LogoutValue(), target.letter) != 0) {
        return Result::Failure(Outcome::Failed, "注销失败!");
    }
    return Result::Success("注销成功!");
}

Result ReadHint(const Target& target, HintSecret& hint) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    security::SecureWipe(hint.Array());
    const int32_t read = GetPasswordHint(
        std::span(reinterpret_cast<char*>(hint.data()), hint.size()), target.letter);
    hint[kHintLimit] = 0;
    if (read == 0) {
        return Result::Failure(Outcome::Failed, "没有设定密码提示");
    }
    return Result::Success(hint[0] == 0 ? "没有设定密码提示" : "");
}

Result ChangePassword(const Target& target, const DigestSecret& oldPassword,
                      const DigestSecret& newPassword, const HintSecret& newHint) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUse(target); !busy.Ok()) {
        return busy;
    }
    if (ChangeSecurityPassword(AsDigest(oldPassword), AsDigest(newPassword), AsHint(newHint),
                               target.letter) == 0) {
        return Result::Failure(Outcome::WrongPassword, "修改密码和密码提示失败!");
    }
    return Result::Success("修改密码和密码提示成功!");
}

Result SetFirstPassword(char letter, const DigestSecret& password, const HintSecret& hint) {
    if (SetSecurityPassword(AsDigest(password), AsHint(hint), letter) == 0) {
        return Result::Failure(Outcome::Failed, "设置密码失败!");
    }
    return Result::Success();
}

}  // namespace quorvan::app
