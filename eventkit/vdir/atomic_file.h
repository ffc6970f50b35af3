// Crash-safe file writes: a reader sees the old file or the new one, never a mix.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace eventkit::vdir {

// Asked with the path about to be replaced or removed (the target, when the path is a
// symbolic link) at the last moment before the rename or unlink; false abandons the change,
// so a file another program replaced meanwhile is never overwritten from a stale copy.
using StillCurrent = std::function<bool(const std::string& target)>;

// Writes `contents` to a temporary file beside the file `path` names, syncs it, renames it
// over that file and syncs the directory. A symbolic link is written through: its target
// is replaced and the link stays. An existing file keeps its mode (and its group and owner
// where the process may set them). Returns false, having changed nothing, when
// `stillCurrent` says no. Throws StoreError on any failure (the temporary file is removed).
bool replaceFileAtomically(const std::string& path, const std::string& contents,
                           const StillCurrent& stillCurrent);
inline void writeFileAtomically(const std::string& path, const std::string& contents) {
  replaceFileAtomically(path, contents, {});
}

// Removes `path` (a symbolic link itself, not its target) and syncs its directory. Returns
// false, having removed nothing, when `stillCurrent` says no. Throws StoreError on failure;
// a file already gone counts as removed.
bool removeFileDurably(const std::string& path, const StillCurrent& stillCurrent = {});

// Whether `name` is a temporary file name that replaceFileAtomically makes beside a file
// whose name ends in `suffix` (".ics", say).
bool isTemporaryName(const std::string& name, const std::string& suffix);

// Throws StoreError when `error` (an errno value) says the process ran out of descriptors
// or memory: such a failure says nothing of the file or directory `path`, so it must never
// pass for "unreadable" or "empty" (which a helper would remember until the file changes).
void failWhenOutOfResources(const std::string& path, int error);

// The whole file, or none when it cannot be read. Throws as failWhenOutOfResources says.
std::optional<std::string> readWholeFile(const std::string& path);

// The file with surrounding white space trimmed, or none when it cannot be read. Throws as
// failWhenOutOfResources says.
std::optional<std::string> readTrimmedFile(const std::string& path);

std::string trimmed(const std::string& text);

}  // namespace eventkit::vdir
