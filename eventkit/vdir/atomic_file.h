// Crash-safe file writes: a reader sees the old file or the new one, never a mix.
#pragma once

#include <optional>
#include <string>

namespace eventkit::vdir {

// Writes `contents` to a temporary file next to `path`, syncs it, renames it over `path` and
// syncs the directory. Throws StoreError on any failure (the temporary file is removed).
void writeFileAtomically(const std::string& path, const std::string& contents);

// Removes `path` and syncs its directory. Throws StoreError on failure; a file already gone
// counts as removed.
void removeFileDurably(const std::string& path);

// The whole file, or none when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// The file with surrounding white space trimmed, or none when it cannot be read.
std::optional<std::string> readTrimmedFile(const std::string& path);

std::string trimmed(const std::string& text);

}  // namespace eventkit::vdir
