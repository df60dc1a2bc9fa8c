#pragma once
// Whole-file reads and the atomic replacement of a file.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::base {

// Everything left to read from `fd`, to its end, also when its size is not known ahead (a pipe). The error is
// errno's value.
std::expected<std::string, int> read_all(int fd);

// The whole file. The error is errno's value.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist; any other failure is an error (errno's value).
std::expected<std::optional<std::string>, int> read_file_if_present(const std::filesystem::path& path);

// Creates or truncates the file (with `mode` less the umask when it is new) and writes the bytes, with no
// flush to disk. The error is errno's value.
std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces the file as a whole, so that a reader sees its previous content or the new one, never part of one:
// writes the bytes to `temp` (a name in the same directory, created with `mode` less the umask), flushes them
// to disk, renames `temp` over `path` and flushes the directory. On failure `path` keeps its previous content
// and `temp` is removed. A symbolic link at `temp` is replaced, not written through. The caller keeps two
// writers off one `temp`. The error is errno's value.
std::expected<void, int> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                      std::string_view bytes, mode_t mode);

}  // namespace platform::base
