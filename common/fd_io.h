// Whole writes and reads on file descriptors, retried across signals and short transfers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Writes every byte of `bytes` to `fd`. False when the descriptor refuses (a closed pipe,
// a full disk); how much went out before then is unknown to the reader anyway.
bool WriteAll(int fd, std::string_view bytes);

// Everything `fd` holds from its current offset to its end; nothing on a read error.
std::optional<std::string> ReadAll(int fd);

// The whole content of the file at `path`; nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace qb
