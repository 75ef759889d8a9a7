// SPDX-License-Identifier: GPL-3.0-or-later
// The device library's public operations: what the workflow layer (src/app) calls, gathered from
// the folders that implement them (device, partition, security, areas). Each folder declares its
// own operations, so that no lower folder includes from this one.
//
// The operations that the front ends call. Every operation names the key by the drive letter of
// one of its volumes, opens and closes its own connection, and reports failure through its
// result; nothing is thrown across this boundary.
#pragma once

#include "areas/HiddenSectors.h"
#include "areas/IsoLoader.h"
#include "device/Discovery.h"
#include "device/WindowMessages.h"
#include "partition/Modes.h"
#include "partition/PartitionInfo.h"
#include "partition/Repartition.h"
#include "platform/System.h"
#include "security/PasswordCommands.h"
#include "security/PasswordDigest.h"

namespace quorvan {

using platform::WindowHandle;

}  // namespace quorvan
