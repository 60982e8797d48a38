// Name tables of the event vocabulary: operation and file-system sub-operation
// names, NT status texts, and the access categories of operations. The maps
// are built once by the reader facade and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "format/pml_records.h"

using NameLut = std::unordered_map<uint32_t, std::string>;

// Key of every table keyed by a pair of numbers: class << 16 | operation for
// operations and categories, operation << 16 | sub-operation for sub-operations.
constexpr uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

// Row counts of the tables, for callers that reserve or check.
constexpr std::size_t OPERATION_NAME_COUNT = 92;
constexpr std::size_t SUB_OPERATION_NAME_COUNT = 100;
constexpr std::size_t ERROR_NAME_COUNT = 146;
constexpr std::size_t CATEGORY_COUNT = 22;

NameLut build_operation_lut();      // key: class << 16 | operation
NameLut build_sub_operation_lut();  // key: file-system operation << 16 | sub-operation
NameLut build_error_lut();          // key: NT status code
NameLut build_category_lut();       // key: class << 16 | operation

// True for the file-system operations whose first detail byte names a
// sub-operation: QueryInformationFile, SetInformationFile,
// QueryVolumeInformation, SetVolumeInformation, DirectoryControl,
// LockUnlockFile and PlugAndPlay.
constexpr bool fs_has_sub_op(uint16_t op) {
    return op == FS_QUERY_INFORMATION_FILE || op == FS_SET_INFORMATION_FILE || op == FS_QUERY_VOLUME_INFORMATION ||
           op == FS_SET_VOLUME_INFORMATION || op == FS_DIRECTORY_CONTROL || op == FS_LOCK_UNLOCK_FILE ||
           op == FS_PLUG_AND_PLAY;
}

// Category of a FileSystemControl event by its control code; searched in
// order, the first matching row wins.
struct IoctlCategory {
    uint32_t code;
    const char* cat;
};

inline constexpr IoctlCategory ioctl_cat[11] = {
    {0x000900BB, "Read Metadata"},  {0x000900C0, "Read Metadata"},
    {0x000900EB, "Read Metadata"},  {0x000900F4, "Read Metadata"},
    {0x00090078, "Read Metadata"},  {0x000940CF, "Read Metadata"},
    {0x000900A8, "Read"},           {0x000900A4, "Write Metadata"},
    {0x000900C4, "Write Metadata"}, {0x000900D7, "Write Metadata"},
    {0x0009C040, "Write Metadata"},
};
