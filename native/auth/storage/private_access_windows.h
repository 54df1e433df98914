// Access lists that keep the store's files to the current user (Windows).
//
// Mode bits keep nobody out on Windows: what is readable by whom is the
// business of each file's access list, which a new file inherits from its
// directory unless it is given one at creation. The store's files are given
// one at creation (whatever the directory's list says, and also where, as
// under Wine, nothing is inherited), and the store directory gets one that its
// new files inherit.
#pragma once

#include <vector>

#include "store_files_windows.h"

namespace vaultkeep::os::windows {

// The security of a private file or directory: the current user as owner, and
// a protected access list (one that takes nothing from the directory above)
// granting full access to that user and to the system account alone. A
// directory's entries are handed down to everything created in it.
class PrivateSecurity {
 public:
  enum class Kind { file, directory };

  PrivateSecurity() = default;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Builds it for the user of this process; ERROR_SUCCESS or the error.
  DWORD build(Kind kind);

  // For CreateFileW: the handle is not inherited by child processes.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL access_list() const;
  PSID user() const;

  // Whether the file or directory open as `handle` (with READ_CONTROL) is
  // owned by the user, as POSIX asks of the store's files (see trusts_owner).
  DWORD check_owner(HANDLE handle, bool& owned) const;

  // Whether `owner` is the user: the user's own SID, or the owner the user's
  // new files get by default (for an elevated process, which may take any
  // file anyway, the Administrators group). Nobody else: not the system, and
  // not the Administrators group for a process that is not elevated.
  bool trusts_owner(PSID owner) const;

  // Whether the access list of `handle` (open with READ_CONTROL) grants
  // access to nobody but the user and the system account.
  DWORD check_private(HANDLE handle, bool& is_private) const;

  // Gives the file or directory open as `handle` (with READ_CONTROL and
  // WRITE_DAC) this access list, protected. For a directory, Windows hands
  // its entries down to the files already in it that inherit.
  //
  // A volume that keeps no access lists (FAT and exFAT drives, shares whose
  // server keeps none) shows every file with a made-up owner and list; there
  // these three pass: nothing can be checked or set, as a chmod on such a
  // drive under POSIX keeps nothing private either.
  DWORD apply(HANDLE handle) const;

 private:
  // SIDs and the list are kept DWORD-aligned, as Windows wants them.
  std::vector<DWORD> user_;
  std::vector<DWORD> default_owner_;
  std::vector<DWORD> system_;
  std::vector<DWORD> list_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vaultkeep::os::windows
