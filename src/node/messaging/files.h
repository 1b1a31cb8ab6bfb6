#pragma once
// Wire forms and folder rules of file transfer.
//
// Both file protocols frame a stream as: a 4-byte big-endian header length N, N bytes of
// one compact JSON header, then the file's bytes up to the writer's half-close. The
// receiver answers one `StreamAck` once the file is complete and recorded (or with the
// reason it is not); a relaying bootnode answers only after its target did.
//
// Received files live in receivedfiles/<sender>/ under a name reduced by
// `safeReceivedName` and made unique by `createFreshFile`, so a second file of a taken
// name never replaces the first and nothing is written outside the sender's folder. Each
// folder's filemap.json (file ID -> stored name) is changed under a lock of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

namespace proto {
inline constexpr const char* kFileTransfer = "/quorvane/filetransfer/1.0.0";
inline constexpr const char* kFileRelay = "/quorvane/filerelay/1.0.0";
}  // namespace proto

/// Largest header a receiver reads; a longer stated length is refused unread.
inline constexpr std::uint32_t kMaxFileHeader = 64 * 1024;
/// Name of the map file in every file folder.
inline constexpr const char* kFileMapName = "filemap.json";

/// `FileTransferHeader`.
struct FileTransferHeader {
  std::string from;
  std::string fileId;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string mimeType{};
};

/// `FileRelayHeader`: the target, then the transfer header's keys.
struct FileRelayHeader {
  std::string target;
  FileTransferHeader file;
};

json::Record fileTransferHeaderJson(const FileTransferHeader& h);
json::Record fileRelayHeaderJson(const FileRelayHeader& h);
/// The header must be an object whose known keys have their types; "file_size" an
/// integer from 0 up.
Result<FileTransferHeader> parseFileTransferHeader(std::string_view text);
Result<FileRelayHeader> parseFileRelayHeader(std::string_view text);

/// The 4-byte big-endian length followed by `header`.
std::string frameHeader(std::string_view header);
/// Reads the 4 length bytes; `std::nullopt` when the stated length is over `kMaxFileHeader`.
std::optional<std::uint32_t> headerLength(const std::uint8_t bytes[4]);

/// The conversation marker of a file: "[FILE:<id>:<name>:<size>:<mime>]", unescaped.
std::string fileMarker(std::string_view id, std::string_view name, std::int64_t size, std::string_view mime);

/// The last element of a peer-given file name (split on '/' and '\'). Errors
/// ("invalid file name") for an empty result, "." and "..", control characters and the
/// reserved device names (CON, NUL, COM1, ... with or without an extension).
Result<std::string> safeReceivedName(std::string_view name);

/// The n-th alternative of a name: "a.txt", "a (1).txt", "a (2).txt", ... (n = 0 is the
/// name itself; the extension is the part from the last dot, unless that dot leads).
std::string numberedName(std::string_view name, int n);

/// Creates a new file in `folder` (which must exist) under `name` or, when that is taken
/// or is the map's own name, its first free numbered alternative. Never opens an existing
/// file. Returns the descriptor (the caller closes it) and the name used.
struct FreshFile {
  int fd = -1;
  std::string name;
};
Result<FreshFile> createFreshFile(const std::filesystem::path& folder, std::string_view name, unsigned mode);

/// Creates a file in `folder` that has no name yet (it vanishes with its last descriptor
/// unless `nameUnnamedFile` gives it one). Fails where the file system has no such files.
Result<int> createUnnamedFile(const std::filesystem::path& folder, unsigned mode);
/// Gives the unnamed file `fd` of `folder` the name `createFreshFile` would have picked,
/// never replacing a file; returns the name used.
Result<std::string> nameUnnamedFile(int fd, const std::filesystem::path& folder, std::string_view name);

/// Sets `fileId` to `fileName` in the folder's filemap.json (a missing or unreadable map
/// counts as empty) and writes it back atomically (0600, two-space indent).
Status saveFileMapping(const std::filesystem::path& folder, const std::string& fileId, const std::string& fileName);
/// Removes `fileId` from the folder's map (nothing happens when it is not there).
Status removeFileMapping(const std::filesystem::path& folder, const std::string& fileId);
/// The name mapped to `fileId`; nullopt when the map is missing, unreadable or lacks it.
std::optional<std::string> getFileNameFromMapping(const std::filesystem::path& folder, const std::string& fileId);

}  // namespace quorvane::node
