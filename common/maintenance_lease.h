// Readers of the update helper's maintenance lease marker and update-transaction
// journal, shared by every program that must stay away while an update replaces the
// installation's files. They depend on nothing but the platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "kova/platform/base.h"

namespace kova {

enum class LeaseMode : std::uint32_t { Apply = 0, Installer = 1, Unknown = 2 };

struct MaintenanceLease {
    bool present = false;  // something exists at the marker path
    bool valid = false;    // its content parsed as a lease
    LeaseMode mode = LeaseMode::Unknown;
    std::uint32_t ownerPid = 0;
    std::uint64_t ownerStartTime = 0;  // FILETIME of the owner's creation; 0 = not given
    std::uint64_t createdAt = 0;       // FILETIME; 0 = not given
};

enum class MaintenanceState : std::uint32_t { Free = 0, Held = 1, Abandoned = 2 };
enum class OwnerLiveness { Alive, Gone, Unknown };
enum class AclVerdict : std::uint32_t { Trusted = 0, Untrusted = 1, Undecided = 2 };

// Rights that let a principal change a file or its protection.
inline constexpr platform::DWORD kWriteTypeRights = 0x500D0156u;
inline constexpr std::size_t kMaintenanceFileLimit = 65536;

// The installation folder: two levels above the running program; empty when it cannot
// be told.
std::u16string maintenanceRootDirectory();
std::u16string maintenanceMarkerPath(const std::u16string& root);

// Reads a file of at most 64 KiB; false when it cannot be opened or read, or is larger.
bool readSmallFile(const std::u16string& path, std::string& bytes);

// The raw value of the top-level member `key` (a string's text without its quotes,
// escapes undecoded); false when the member is missing or malformed.
bool extractLeaseField(const std::string& text, const std::string& key, std::string& value);

bool parseMaintenanceLease(const std::string& text, MaintenanceLease& lease);
// False only when nothing is at the marker path.
bool readMaintenanceMarker(const std::u16string& root, MaintenanceLease& lease);

// Whether the lease's owner still runs (same process id and creation time).
OwnerLiveness leaseOwnerLiveness(const MaintenanceLease& lease);

AclVerdict classifyTrustedPrincipal(void* sid, platform::DWORD aceFlags);
AclVerdict checkAdminOnlyWritable(const std::u16string& path);

// True when the journal text describes a finished transaction.
bool parseUpdateTransaction(const std::string& text);
// True when the file needs attention (an update may be unfinished).
bool readUpdateTransaction(const std::u16string& path, bool parse);
// 1 when an update may be unfinished, 0 when not.
int checkInterruptedUpdate(const std::u16string& root);

struct MaintenanceVerdict {
    MaintenanceState state = MaintenanceState::Free;
    std::uint32_t ownerPid = 0;  // the valid lease's owner, else 0
    bool decided = false;        // false when the root is empty: nothing to say
    bool malformed = false;      // held by a marker that does not parse
};

// The whole decision over the installation at `root`: the marker, its owner's liveness
// and an interrupted update.
MaintenanceVerdict evaluateMaintenance(const std::u16string& root);

}  // namespace kova
