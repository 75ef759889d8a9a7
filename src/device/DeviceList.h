// The device list as both front ends show it: one entry per key, "E;F" for a key whose two
// volumes show as E and F, "E" for a key with one volume, sorted.
#pragma once

#include <string>
#include <vector>

namespace quorvan::device {

std::vector<std::string> BuildDeviceList();

}  // namespace quorvan::device
