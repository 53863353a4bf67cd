#pragma once
// The check an order archive passes before it is stored: every entry read as the lab's unpacker
// reads it, from its central directory through its local header to its data, whose CRC-32 and
// sizes must be the ones the directory gives.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lab {

// Why the archive stored as these files, one after another, is not one the lab would unpack
// (readable for a client, names shown with unusual bytes escaped); none when every entry is
// sound, with their number in *entries. Reads each file once, several entries at a time.
std::optional<std::string> archive_problem(const std::vector<std::filesystem::path> &files, long long *entries);

} // namespace lab
