#pragma once
// In-memory streams for the fuzz targets.
//
// A memory stream is a real `p2p::Stream` whose bridge calls are answered in this process:
// reads serve the given bytes in chunks of the given sizes (so a reader meets every split
// of its input) and then the end of the stream; writes are collected. The targets that use
// it link with `--wrap` on the bridge's stream calls (see tests/fuzz/CMakeLists.txt); any
// other handle goes on to the real bridge.
//
// Single-threaded use only, like the fuzz targets themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/stream.h"

namespace quorvane::fuzz {

/// A stream from `peer` whose reads return `input` in chunks of `chunks` (used in turn,
/// cycling; a 0 or an empty list means "as much as the reader asks for").
p2p::Stream memStream(std::string input, std::vector<std::size_t> chunks, const p2p::PeerId& peer,
                      std::string protocol = "/fuzz/1.0.0");

/// Everything written to memory streams since the last call (the stream may be gone).
std::string takeWritten();

/// Chunk sizes drawn from the front of a fuzz input: the first byte says how many sizes
/// follow (at most 8), each one byte (0 = unlimited). Advances `data`.
std::vector<std::size_t> takeChunks(std::string_view& data);

/// Sends standard output to /dev/null: the code under test logs there, and the fuzzer
/// reports on standard error.
void quietStdout();

/// A fresh empty folder in /dev/shm (else the temporary directory), removed at exit.
std::string scratchDir(std::string_view name);

}  // namespace quorvane::fuzz
