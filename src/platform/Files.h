// SPDX-License-Identifier: GPL-3.0-or-later
// Files the programs write for the user, and the checks around them: an output is private to its
// user (a backup or a report may hold a key's data), and an output never overwrites an input.
// POSIX calls; failures leave errno set for the caller's message.
#pragma once

#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace quorvan::platform {

// Opens the output file at `path` for writing, creating it when it is missing. A new file is this
// user's alone (0600, whatever the umask); an existing file keeps its mode and its contents
// (truncate it when writing). `created` tells which. Invalid on failure, with errno set.
FileDescriptor OpenPrivateOutput(const std::string& path, bool& created);

// Writes `bytes` as the whole content of the output file at `path`, opened as OpenPrivateOutput
// opens it. false, with errno set, when it cannot.
bool WritePrivateOutput(const std::string& path, std::string_view bytes);

// Whether two paths name the same file (the same device and inode: through a hard link or a
// symbolic link too). A path that does not exist names no file yet: false.
bool SameFile(const std::string& a, const std::string& b);
// Whether the open file `fd` (an input, standard input too) is the file at `path`.
bool SameFile(int fd, const std::string& path);

}  // namespace quorvan::platform
