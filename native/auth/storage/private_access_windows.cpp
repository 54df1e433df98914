#include "private_access_windows.h"

#include <aclapi.h>

namespace vaultkeep::os::windows {

namespace {

// Copies the SID that a token's user (TokenUser) or default owner (TokenOwner)
// names into `sid`.
DWORD copy_token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which, std::vector<DWORD>& sid) {
  DWORD needed = 0;
  GetTokenInformation(token, which, nullptr, 0, &needed);
  if (needed == 0) return GetLastError();
  std::vector<DWORD> information(needed / sizeof(DWORD) + 1);
  if (!GetTokenInformation(token, which, information.data(),
                           static_cast<DWORD>(information.size() * sizeof(DWORD)), &needed)) {
    return GetLastError();
  }
  const PSID found = which == TokenUser
                         ? reinterpret_cast<const TOKEN_USER*>(information.data())->User.Sid
                         : reinterpret_cast<const TOKEN_OWNER*>(information.data())->Owner;
  const DWORD length = GetLengthSid(found);
  sid.assign(length / sizeof(DWORD) + 1, 0);
  return CopySid(length, sid.data(), found) ? ERROR_SUCCESS : GetLastError();
}

bool well_known(WELL_KNOWN_SID_TYPE which, std::vector<DWORD>& sid) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  sid.assign(SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1, 0);
  return CreateWellKnownSid(which, nullptr, sid.data(), &size) != 0;
}

// The SID of an access-allowed or access-denied entry.
PSID sid_of(const ACE_HEADER* entry) {
  return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry)->SidStart);
}

// Whether `error` says that the file system keeps no access lists (FAT and
// exFAT drives): nothing can be made private there, as a chmod on such a drive
// under POSIX keeps nothing private either, and the store works as before.
bool keeps_no_access_lists(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// Releases what GetSecurityInfo allocated.
class SecurityInfo {
 public:
  SecurityInfo() = default;
  SecurityInfo(const SecurityInfo&) = delete;
  SecurityInfo& operator=(const SecurityInfo&) = delete;
  ~SecurityInfo() { LocalFree(descriptor_); }

  DWORD read(HANDLE handle, SECURITY_INFORMATION what) {
    return GetSecurityInfo(handle, SE_FILE_OBJECT, what, &owner_, nullptr, &list_, nullptr,
                           &descriptor_);
  }
  PSID owner() const { return owner_; }
  PACL list() const { return list_; }

 private:
  PSID owner_ = nullptr;
  PACL list_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

DWORD PrivateSecurity::build(Kind kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD error = copy_token_sid(token, TokenUser, user_);
  if (error == ERROR_SUCCESS) error = copy_token_sid(token, TokenOwner, default_owner_);
  CloseHandle(token);
  if (error != ERROR_SUCCESS) return error;

  if (!well_known(WinLocalSystemSid, system_) ||
      !well_known(WinBuiltinAdministratorsSid, administrators_)) {
    return GetLastError();
  }

  // What a directory is given, everything created in it inherits: files
  // (OBJECT_INHERIT_ACE) and directories (CONTAINER_INHERIT_ACE).
  const DWORD inherited = kind == Kind::directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  const DWORD entry_size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);  // less SidStart
  const DWORD list_size =
      sizeof(ACL) + 2 * entry_size + GetLengthSid(user_.data()) + GetLengthSid(system_.data());
  list_.assign(list_size / sizeof(DWORD) + 1, 0);
  const PACL list = access_list();
  if (!InitializeAcl(list, list_size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(list, ACL_REVISION, inherited, FILE_ALL_ACCESS, user_.data()) ||
      !AddAccessAllowedAceEx(list, ACL_REVISION, inherited, FILE_ALL_ACCESS, system_.data()) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      // The user, not the Administrators group that an elevated process
      // would make the owner: the same user, not elevated, owns it too.
      !SetSecurityDescriptorOwner(&descriptor_, user_.data(), FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return GetLastError();
  }
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  return ERROR_SUCCESS;
}

PACL PrivateSecurity::access_list() const {
  return reinterpret_cast<PACL>(const_cast<DWORD*>(list_.data()));
}

PSID PrivateSecurity::user() const { return const_cast<DWORD*>(user_.data()); }

DWORD PrivateSecurity::check_owner(HANDLE handle, bool& owned) const {
  SecurityInfo info;
  const DWORD error = info.read(handle, OWNER_SECURITY_INFORMATION);
  if (keeps_no_access_lists(error)) {
    owned = true;
    return ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) return error;
  // Nobody owns anything there either; or the user; or the owner the user's
  // new files get; or those who may take any file anyway: the system and
  // the Administrators group (which owns what an elevated process of the
  // user made before this store named the owner itself).
  owned = info.owner() == nullptr;
  for (const std::vector<DWORD>* trusted : {&user_, &default_owner_, &system_, &administrators_}) {
    owned = owned || EqualSid(info.owner(), const_cast<DWORD*>(trusted->data()));
  }
  return ERROR_SUCCESS;
}

DWORD PrivateSecurity::check_private(HANDLE handle, bool& is_private) const {
  SecurityInfo info;
  const DWORD error = info.read(handle, DACL_SECURITY_INFORMATION);
  if (keeps_no_access_lists(error)) {
    is_private = true;  // as private as this file system can make it
    return ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) return error;
  // No list at all lets everybody in.
  is_private = info.list() != nullptr;
  for (DWORD i = 0; is_private && i < info.list()->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(info.list(), i, &entry)) return GetLastError();
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Any other kind of entry (object or conditional ones) is taken to let
    // somebody in.
    const PSID sid = sid_of(header);
    is_private = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 (EqualSid(sid, user()) || EqualSid(sid, const_cast<DWORD*>(system_.data())));
  }
  return ERROR_SUCCESS;
}

DWORD PrivateSecurity::apply(HANDLE handle) const {
  // SetSecurityInfo also hands a directory's entries down to the files in it
  // that inherit (those made before this list). Wine accepts it and changes
  // nothing: where the list did not take, it is set directly.
  constexpr SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD error =
      SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, access_list(), nullptr);
  bool taken = false;
  if (error == ERROR_SUCCESS) error = check_private(handle, taken);
  if (error == ERROR_SUCCESS && !taken &&
      !SetKernelObjectSecurity(handle, what, const_cast<SECURITY_DESCRIPTOR*>(&descriptor_))) {
    error = GetLastError();
  }
  return keeps_no_access_lists(error) ? ERROR_SUCCESS : error;
}

}  // namespace vaultkeep::os::windows
