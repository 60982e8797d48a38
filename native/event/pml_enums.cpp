/*
 * Turns Windows access masks, file attribute bits and binary SIDs into display text. Flag masks go
 * through one shared walk over ordered name tables: file desired access first tries a table of
 * whole-mask names, and registry masks first widen generic bits into registry rights. SIDs of
 * three well-known shapes are looked up by their last sub-authority, and any other SID is spelled
 * out as "S-" text. No function keeps state between calls.
 */
#include "event/pml_enums.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "format/pml_bytes.h"

namespace {

// A mask of one or more bits and its name; a row matches only when all of its bits are present.
struct FlagName {
    uint32_t bits;
    std::string_view name;
};

// Names every row whose bits are all still set, in table order, consuming
// those bits; a row may hold several bits. Unconsumed bits are dropped.
// "None 0x%x" when no row matched.
template <std::size_t N>
void flag_walk_into(uint32_t value, const FlagName (&tbl)[N], std::string& out) {
    // Cleared first so that a reused buffer holds only this value's text.
    out.clear();
    uint32_t rem = value;
    for (const FlagName& row : tbl) {
        // Worked example with reg_access_flags and value 0x3: the combined rows need bits that are
        // absent, 0x1 gives "Query Value" and leaves 0x2, and 0x2 adds "Set Value", so the result
        // is "Query Value, Set Value".
        if ((rem & row.bits) != row.bits) continue;
        if (!out.empty()) out += ", ";
        out += row.name;
        // Consuming the bits stops a later single-bit row from naming part of a combined row
        // again; after "Read" (0x00020019), "Query Value" no longer matches.
        rem &= ~row.bits;
    }
    // A value of 0 ends up here because every row has nonzero bits, giving "None 0x0". So does a
    // value none of whose bits are named, such as 0x200 in the file table, giving "None 0x200".
    if (out.empty()) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "None 0x%x", value);
        out = buf;
    }
}

// Whole masks that have a name of their own, checked before the walk.
constexpr FlagName file_access_exact[] = {
    {0x001F01FF, "All Access"},
    {0xC0000000, "Generic Read/Write"},
    {0x0012019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x001200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x00120089, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x00120116, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x001200A0, "Generic Execute"},
    {0x10000000, "Generic All"},
};

// Generic and combined rows come before single bits, so 0xC0000000 reads as "Generic Read/Write"
// rather than as "Generic Read, Generic Write".
constexpr FlagName file_access_flags[] = {
    {0xC0000000, "Generic Read/Write"},
    {0x0012019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x001200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x10000000, "Generic All"},
    {0x02000000, "Maximum Allowed"},
    {0x01000000, "Access System Security"},
    {0x001F01FF, "All Access"},
    {0x00120116, "Generic Write"},
    {0x00120089, "Generic Read"},
    {0x001200A0, "Generic Execute"},
    {0x00000001, "Read Data/List Directory"},
    {0x00000002, "Write Data/Add File"},
    {0x00000004, "Append Data/Add Subdirectory/Create Pipe Instance"},
    {0x00000008, "Read EA"},
    {0x00000010, "Write EA"},
    {0x00000020, "Execute/Traverse"},
    {0x00000040, "Delete Child"},
    {0x00000080, "Read Attributes"},
    {0x00000100, "Write Attributes"},
    {0x00010000, "Delete"},
    {0x00020000, "Read Control"},
    {0x00040000, "Write DAC"},
    {0x00080000, "Write Owner"},
    {0x00100000, "Synchronize"},
};

// Registry rights implied by each generic right; the generic bit stays set.
struct GenericExpansion {
    // The generic right bit that is tested in the caller's mask.
    uint32_t generic_bit;
    // The registry right bits that are ORed in when the generic bit is set.
    uint32_t rights;
};

// No row of reg_access_flags names a generic bit, so after the expansion the generic bit itself is
// dropped by the walk. For example, 0x80000000 becomes 0x80020019, which reads as "Read".
constexpr GenericExpansion reg_generic_rights[] = {
    {0x80000000, 0x00020019},  // generic read -> key read
    {0x40000000, 0x00020006},  // generic write -> key write
    {0x20000000, 0x00020019},  // generic execute -> key execute
    {0x10000000, 0x000F003F},  // generic all -> key all access
};

// "WOW64_Res" (0x300) comes before its two single bits, so a mask with both bits set shows only
// "WOW64_Res".
constexpr FlagName reg_access_flags[] = {
    {0x000F003F, "All Access"},
    {0x0002001F, "Read/Write"},
    {0x00020019, "Read"},
    {0x00020006, "Write"},
    {0x00000001, "Query Value"},
    {0x00000002, "Set Value"},
    {0x00000004, "Create Sub Key"},
    {0x00000008, "Enumerate Sub Keys"},
    {0x00000010, "Notify"},
    {0x00000020, "Create Link"},
    {0x00000300, "WOW64_Res"},
    {0x00000200, "WOW64_32Key"},
    {0x00000100, "WOW64_64Key"},
    {0x00010000, "Delete"},
    {0x00020000, "Read Control"},
    {0x00040000, "Write DAC"},
    {0x00080000, "Write Owner"},
    {0x00100000, "Synchronize"},
    {0x01000000, "Access System Security"},
    {0x02000000, "Maximum Allowed"},
};

// Single-letter attributes first, then the longer ones, in display order.
constexpr FlagName attribute_letters[] = {
    {0x0001, "R"},   {0x0002, "H"},  {0x0004, "S"},  {0x0010, "D"},  {0x0020, "A"},
    {0x0040, "T"},   {0x0800, "C"},  {0x1000, "O"},  {0x4000, "E"},  {0x0080, "N"},
    {0x2000, "NCI"}, {0x0200, "SF"}, {0x0400, "RP"},
};

// A sub-authority value and the account name shown for it.
struct SidName {
    uint32_t value;
    std::string_view name;
};

// S-1-5-<value>
constexpr SidName nt_authority_sids[] = {
    {2, "NT AUTHORITY\\NETWORK"},
    {3, "NT AUTHORITY\\BATCH"},
    {4, "NT AUTHORITY\\INTERACTIVE"},
    {6, "NT AUTHORITY\\SERVICE"},
    {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
    {10, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
    {11, "NT AUTHORITY\\Authenticated Users"},
    {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
    {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
    {18, "NT AUTHORITY\\SYSTEM"},
    {19, "NT AUTHORITY\\LOCAL SERVICE"},
    {20, "NT AUTHORITY\\NETWORK SERVICE"},
};

// S-1-5-32-<value>
constexpr SidName builtin_sids[] = {
    {543, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
    {544, "BUILTIN\\Administrators"},
    {545, "BUILTIN\\Users"},
    {546, "BUILTIN\\Guests"},
    {547, "BUILTIN\\Power Users"},
    {548, "BUILTIN\\Account Operators"},
    {549, "BUILTIN\\Server Operators"},
    {550, "BUILTIN\\Print Operators"},
    {551, "BUILTIN\\Backup Operators"},
    {552, "BUILTIN\\Replicators"},
    {555, "BUILTIN\\Remote Desktop Users"},
    {556, "BUILTIN\\Network Configuration Operators"},
};

// S-1-16-<value>
constexpr SidName integrity_sids[] = {
    {0x1000, "Mandatory Label\\Untrusted Mandatory Level"},
    {0x2000, "Mandatory Label\\Low Mandatory Level"},
    {0x3000, "Mandatory Label\\Medium Mandatory Level"},
    {0x4000, "Mandatory Label\\High Mandatory Level"},
    {0x5000, "Mandatory Label\\System Mandatory Level"},
    {0x7000, "Mandatory Label\\Protected Process Mandatory Level"},
};

// Linear search; an empty view means that no row has the value, and the caller then falls back to
// numeric text.
template <std::size_t N>
std::string_view find_sid_name(uint32_t value, const SidName (&tbl)[N]) {
    for (const SidName& row : tbl)
        if (row.value == value) return row.name;
    return {};
}

}  // namespace

// A whole-mask match wins over the walk; 0x00120089 gives just "Generic Read" instead of a list of
// its single rights.
void format_file_desired_access_into(uint32_t mask, std::string& out) {
    for (const FlagName& row : file_access_exact) {
        if (row.bits == mask) {
            out.assign(row.name);
            return;
        }
    }
    flag_walk_into(mask, file_access_flags, out);
}

// Returns a new string instead of filling a reused buffer.
std::string format_file_desired_access(uint32_t mask) {
    std::string out;
    format_file_desired_access_into(mask, out);
    return out;
}

void reg_access_mask_into(uint32_t mask, std::string& out) {
    uint32_t expanded = mask;
    for (const GenericExpansion& g : reg_generic_rights)
        if (mask & g.generic_bit) expanded |= g.rights;
    flag_walk_into(expanded, reg_access_flags, out);
}

std::string format_file_attributes(uint32_t attr) {
    // Zero is shown as "n/a", not as an empty string or as "0x0".
    if (attr == 0) return "n/a";
    std::string out;
    // Letters are joined without separators in table order, and no bits are consumed; 0x21 gives
    // "RA" and 0x2000 gives "NCI".
    for (const FlagName& row : attribute_letters)
        if (attr & row.bits) out += row.name;
    // Bits are set but none of them has a letter, for example 0x8, which gives "0x8".
    if (out.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", attr);
        out = buf;
    }
    return out;
}

std::string format_sid_name(const uint8_t* sid, int32_t sid_len) {
    // The 8-byte header is the revision, the sub-authority count and a 6-byte authority.
    if (sid == nullptr || sid_len < 8) return std::string();
    uint8_t revision = sid[0];
    uint8_t sub_count = sid[1];
    // Every sub-authority must lie within sid_len, or no text is produced.
    if (sid_len < 8 + 4 * static_cast<int32_t>(sub_count)) return std::string();
    uint64_t authority = 0;
    // The 6 authority bytes are read most significant first into a 48-bit value.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    // Sub-authority i is the four bytes at 8 + 4*i.
    auto sub = [sid](int i) { return rd_u32(sid + 8 + 4 * i); };

    std::string_view name;
    // Only these exact shapes get a name, whatever the revision: authority 5 with one
    // sub-authority of 18 gives "NT AUTHORITY\SYSTEM", and 5 with sub-authorities 32 and 544 gives
    // "BUILTIN\Administrators".
    if (authority == 5 && sub_count == 1) {
        name = find_sid_name(sub(0), nt_authority_sids);
    } else if (authority == 5 && sub_count == 2 && sub(0) == 32) {
        name = find_sid_name(sub(1), builtin_sids);
    } else if (authority == 16 && sub_count == 1) {
        name = find_sid_name(sub(0), integrity_sids);
    }
    if (!name.empty()) return std::string(name);

    // Numeric form: revision, authority, then each sub-authority, so revision 1, authority 5 and
    // sub-authority 18 (when unnamed) would read "S-1-5-18".
    std::string out = "S-" + std::to_string(revision) + "-" + std::to_string(authority);
    for (int i = 0; i < sub_count; ++i) out += "-" + std::to_string(sub(i));
    return out;
}
