// Small files that are replaced whole: a reader, or a reader after a crash,
// finds the previous content or the new one, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsio::atomic_file {

enum class ReplaceResult { Replaced, NotOpened, NotWritten };

// Writes `size` bytes to a temporary beside the target, syncs it and renames
// it over the target. The target is `path`, or, when `path` is a symbolic
// link to a regular file, that file (the link stays). An existing regular
// target keeps its permissions; a new file gets 0644 less the umask.
// Temporaries that a killed writer left for the same target are removed.
// An existing file the caller may not write is not replaced. On failure
// errno tells why.
ReplaceResult replace(const std::string& path, const std::uint8_t* data, std::size_t size);

enum class ReadResult { Read, NotOpened, NotRegular };

// Reads up to `size` bytes of the regular file at `path` (links followed)
// into `data` and sets `got`. Never blocks: a FIFO, a device, a socket or a
// directory is refused as not regular. When not opened, errno tells why.
ReadResult read_regular(const std::string& path, std::uint8_t* data, std::size_t size, std::size_t& got);

}  // namespace tarsio::atomic_file
