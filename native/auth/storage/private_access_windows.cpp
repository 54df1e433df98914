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

// Whether the volume of the file open as `handle` keeps access lists and
// owners. Where that cannot be told, it is taken to keep them.
bool keeps_access_lists(HANDLE handle) {
  DWORD flags = 0;
  return !GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Whether `error`, from reading or setting security, says that the file
// system keeps none after all.
bool refused_as_unkept(DWORD error) {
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

  if (!well_known(WinLocalSystemSid, system_)) return GetLastError();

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
  owned = true;
  if (!keeps_access_lists(handle)) return ERROR_SUCCESS;
  SecurityInfo info;
  const DWORD error = info.read(handle, OWNER_SECURITY_INFORMATION);
  if (refused_as_unkept(error)) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  // No owner at all: nobody else's either.
  owned = info.owner() == nullptr || trusts_owner(info.owner());
  return ERROR_SUCCESS;
}

bool PrivateSecurity::trusts_owner(PSID owner) const {
  return EqualSid(owner, user()) || EqualSid(owner, const_cast<DWORD*>(default_owner_.data()));
}

DWORD PrivateSecurity::check_private(HANDLE handle, bool& is_private) const {
  is_private = true;  // or as private as the volume can make it
  if (!keeps_access_lists(handle)) return ERROR_SUCCESS;
  SecurityInfo info;
  const DWORD error = info.read(handle, DACL_SECURITY_INFORMATION);
  if (refused_as_unkept(error)) return ERROR_SUCCESS;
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
  if (!keeps_access_lists(handle)) return ERROR_SUCCESS;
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
  return refused_as_unkept(error) ? ERROR_SUCCESS : error;
}

}  // namespace vaultkeep::os::windows
