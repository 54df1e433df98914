// The tests' helpers on Windows (and under Wine).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <doctest.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support.h"

namespace layer_test {

namespace {

// The verbatim form of a path, which works whatever its length: the tests'
// own, apart from the layer's.
std::wstring verbatim(const Path& path) {
  // 32768 wide characters hold the longest path Windows accepts in verbatim form.
  wchar_t full[32768];
  const DWORD length = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
  REQUIRE(length > 0);
  // A result of 32768 or more is the size that would be needed, meaning the buffer holds nothing
  // usable.
  REQUIRE(length < 32768);
  const std::wstring text(full, length);
  // A verbatim path passes through unchanged. \\server\share becomes \\?\UNC\server\share, and
  // C:\x becomes \\?\C:\x. The prefix turns off both length limits and name normalisation, which
  // is why the full path is resolved first.
  if (text.starts_with(L"\\\\?\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::string sid_text(PSID sid) {
  char* converted = nullptr;
  // The text is allocated by the system and is freed with LocalFree once it has been copied.
  REQUIRE(ConvertSidToStringSidA(sid, &converted));
  const std::string out(converted);
  LocalFree(converted);
  return out;
}

// The SID that the token of this process names for `which` (TokenUser or
// TokenOwner).
std::string token_sid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The aligned buffer holds a TOKEN_USER or TOKEN_OWNER together with the SID it points to.
  alignas(8) unsigned char information[1024];
  DWORD needed = 0;
  const bool read = GetTokenInformation(token, which, information, sizeof information, &needed);
  // The token is closed before REQUIRE, so a failed read does not leak it.
  CloseHandle(token);
  REQUIRE(read);
  return sid_text(which == TokenUser ? reinterpret_cast<TOKEN_USER*>(information)->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(information)->Owner);
}

// One entry of an access list: "allow" or "deny", the SID, the inheritance
// flags and the access mask.
std::string entry_text(const ACE_HEADER* header) {
  // Allowed and denied entries share one layout (header, mask, then the SID at SidStart), so one
  // cast serves both.
  const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  const char* kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                     : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                 : "other";
  char details[64];
  std::snprintf(details, sizeof details, " flags %#x mask %#lx",
                static_cast<unsigned>(header->AceFlags & VALID_INHERIT_FLAGS),
                static_cast<unsigned long>(entry->Mask));
  return std::string(kind) + " " + sid_text(const_cast<DWORD*>(&entry->SidStart)) + details;
}

std::string entries_text(std::vector<std::string> entries) {
  // Sorting makes the text independent of the list's order, so expected and actual texts can be
  // compared as plain strings.
  std::sort(entries.begin(), entries.end());
  std::string out;
  // For example, two entries give "allow A flags 0 mask ...; allow B flags 0 mask ...".
  for (const std::string& entry : entries) out += (out.empty() ? "" : "; ") + entry;
  return out;
}

std::string private_privacy(unsigned flags) {
  char details[64];
  std::snprintf(details, sizeof details, " flags %#x mask %#lx", flags,
                static_cast<unsigned long>(FILE_ALL_ACCESS));
  // Two allow entries with full access: one for this process's user and one for a second fixed
  // SID. Their flags and mask are formatted exactly as entry_text formats them, so the strings
  // match privacy_of.
  return entries_text(
      {"allow " + current_user_sid() + details, std::string("allow S-1-5-18") + details});
}

}  // namespace

std::string current_user_sid() { return token_sid(TokenUser); }
std::string default_owner_sid() { return token_sid(TokenOwner); }

void make_directory(const Path& path) {
  INFO(text(path));
  // With no security descriptor, the directory gets the access list inherited from its parent.
  REQUIRE(CreateDirectoryW(verbatim(path).c_str(), nullptr));
}

void write_file(const Path& path, std::string_view content) {
  INFO(text(path));
  // CREATE_ALWAYS truncates an existing file. Sharing only reading makes others' attempts to write
  // or delete fail while the file is open.
  const HANDLE file = CreateFileW(verbatim(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  CloseHandle(file);
  // The handle is closed before REQUIRE, so a failed write does not leak it.
  REQUIRE(ok);
}

std::string read_file(const Path& path) {
  // The file is opened shared for deletion, so this read does not stop others from renaming or
  // deleting it.
  Reader reader(path, true);
  return reader.read_all();
}

bool is_there(const Path& path) {
  // GetFileAttributesW reports on a link itself rather than on its target, so a dangling link
  // counts as there.
  return GetFileAttributesW(verbatim(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> names_in(const Path& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  // The search is handed "." and ".." like any other names; they are filtered out below.
  const HANDLE search = FindFirstFileW((verbatim(directory) + L"\\*").c_str(), &entry);
  REQUIRE(search != INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = entry.cFileName;
    // Names are converted to UTF-8 through Path, so the list is sorted by UTF-8 bytes as on POSIX.
    if (name != L"." && name != L"..") names.push_back(text(Path(name)));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

void remove_tree(const Path& path) {
  const std::wstring name = verbatim(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  // Returns quietly when nothing is there. Every failure below is ignored too, so ~Scratch never
  // fails a test.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Only a real directory is descended into. A directory link or junction is a reparse point and
  // is removed as itself, so removal never follows it out of the tree.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((name + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring child = entry.cFileName;
        if (child != L"." && child != L"..") remove_tree(path / child);
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
    RemoveDirectoryW(name.c_str());
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    RemoveDirectoryW(name.c_str());
  } else {
    // Clearing the attributes first lets DeleteFileW remove a file that make_read_only left
    // read-only.
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(name.c_str());
  }
}

void move_file(const Path& from, const Path& to) {
  INFO(text(from));
  // With flags 0, MoveFileExW refuses to replace an existing `to`.
  REQUIRE(MoveFileExW(verbatim(from).c_str(), verbatim(to).c_str(), 0));
}

bool make_symbolic_link(const Path& target, const Path& link) {
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Wine 8 reports success and makes nothing: the link must be seen.
  WIN32_FIND_DATAW entry;
  // The target is passed as given, not in verbatim form, so a relative target is stored as
  // relative.
  const HANDLE search = CreateSymbolicLinkW(verbatim(link).c_str(), target.c_str(), unprivileged)
                            ? FindFirstFileW(verbatim(link).c_str(), &entry)
                            : INVALID_HANDLE_VALUE;
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  // FindFirstFileW describes the link's own entry, so the reparse-point attribute confirms that a
  // link was really made.
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string privacy_of(const Path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(verbatim(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "unreadable: error " + std::to_string(error);
  std::vector<std::string> entries;
  // A null list grants everything to everybody and is reported so. An empty list denies everything
  // and gives empty text.
  if (list == nullptr) entries.push_back("no access list: open to everybody");
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    // An entry that GetAce cannot return is left out.
    if (GetAce(list, i, &entry)) entries.push_back(entry_text(static_cast<ACE_HEADER*>(entry)));
  }
  // `list` points into `descriptor`, so `descriptor` is freed only after the entries have been
  // read.
  LocalFree(descriptor);
  return entries_text(entries);
}

std::string private_file_privacy() { return private_privacy(0); }

// Object and container inheritance, so that new children of the directory get the same entries.
std::string private_directory_privacy() {
  return private_privacy(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

void open_to_everybody(const Path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  // SetNamedSecurityInfoW takes a list, not a descriptor, so the list is taken out of the parsed
  // descriptor. It points into that descriptor, which is freed only after the call.
  REQUIRE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
  const DWORD error =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(verbatim(path).c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, list, nullptr);
  LocalFree(descriptor);
  REQUIRE(error == ERROR_SUCCESS);
}

void make_read_only(const Path& path) {
  const std::wstring name = verbatim(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  REQUIRE(attributes != INVALID_FILE_ATTRIBUTES);
  // OR-ing in the read-only bit keeps the file's other attributes.
  REQUIRE(SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
}

bool is_read_only(const Path& path) {
  const DWORD attributes = GetFileAttributesW(verbatim(path).c_str());
  // Only the attribute is looked at; the access list may still allow writing.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

int errno_of(const Failure& failure) {
  // The layer's own errno_code wins. Otherwise the Win32 code is mapped: a sharing violation gives
  // EACCES, which Python raises as PermissionError.
  if (failure.errno_code != 0) return failure.errno_code;
  switch (failure.code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      // -1 equals no errno, so a test that expects a particular class fails on any code left
      // unmapped.
      return -1;
  }
}

bool is_not_found(const Failure& failure) {
  return failure.code == ERROR_FILE_NOT_FOUND || failure.code == ERROR_PATH_NOT_FOUND;
}

bool is_already_there(const Failure& failure) {
  return failure.code == ERROR_FILE_EXISTS || failure.code == ERROR_ALREADY_EXISTS;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and the Windows one does not, so its presence tells the
  // two apart.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void pause_for(std::chrono::milliseconds time) { Sleep(static_cast<DWORD>(time.count())); }

int thread_count() {
  // A thread snapshot lists the threads of every process, so the entries are filtered by this
  // process's id.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  // dwSize must be set before Thread32First.
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

int handle_count() {
  // Wine answers 0 whatever is open: no count at all.
  DWORD count = 0;
  // A reported count of 0 is treated as no count at all, so the result is -1.
  return GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0 ? static_cast<int>(count)
                                                                         : -1;
}

struct Background::Thread {
  std::function<void()> work;
  HANDLE handle = nullptr;
};

namespace {

// Runs on the new thread. The Thread it is given belongs to thread_, which the destructor keeps
// alive until this function has ended.
DWORD WINAPI run_work(void* parameter) {
  static_cast<Background::Thread*>(parameter)->work();
  return 0;
}

}  // namespace

Background::Background(std::function<void()> work) : thread_(new Thread{std::move(work)}) {
  // thread_ already holds `work` when the thread starts. run_work never reads the handle, so
  // storing it afterwards is fine.
  thread_->handle = CreateThread(nullptr, 0, run_work, thread_.get(), 0, nullptr);
  REQUIRE(thread_->handle != nullptr);
}

Background::~Background() {
  // Waiting before the handle is closed and before thread_ frees the Thread keeps run_work's
  // pointer valid.
  WaitForSingleObject(thread_->handle, INFINITE);
  CloseHandle(thread_->handle);
}

Reader::Reader(const Path& path, bool shares_deletion)
    : handle_(reinterpret_cast<std::intptr_t>(CreateFileW(
          verbatim(path).c_str(), GENERIC_READ,
          FILE_SHARE_READ | FILE_SHARE_WRITE | (shares_deletion ? FILE_SHARE_DELETE : 0), nullptr,
          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
  INFO(text(path));
  // CreateFileW gives INVALID_HANDLE_VALUE on failure, which is_open treats as closed.
  REQUIRE(is_open());
}

Reader::~Reader() { close(); }

bool Reader::is_open() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

std::string Reader::read_all() {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  // Seeking to the start first makes each call return the whole file, even after an earlier read.
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return "(could not seek)";
  std::string content;
  char buffer[4096];
  DWORD got = 0;
  // ReadFile reports end of file as success with 0 bytes, which ends the loop. A failure also ends
  // it, and what was read so far is returned.
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    content.append(buffer, got);
  return content;
}

void Reader::close() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Reset, so that close followed by the destructor closes only once.
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

struct Helper::Process {
  PROCESS_INFORMATION information{};
};

Helper::Helper(const std::vector<std::string>& arguments) : process_(new Process) {
  wchar_t self[32768];
  // The module's own file name is used rather than `program`, so the helper runs the same
  // executable whatever argv[0] held.
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  REQUIRE(length > 0);
  // The arguments are plain text without quotes (the tests' own paths).
  std::wstring command = L"\"" + std::wstring(self, length) + L"\"";
  for (const std::string& argument : arguments) {
    // A quote would end the quoted argument early. Each argument is quoted whole, so spaces in
    // paths survive.
    REQUIRE(argument.find('"') == std::string::npos);
    command += L" \"" + Path(argument).wstring() + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // No handles are inherited; the helper opens whatever it uses by itself.
  REQUIRE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process_->information));
  // Only the process handle is kept, for wait.
  CloseHandle(process_->information.hThread);
}

Helper::~Helper() {
  // wait clears hProcess, so this runs at most once.
  if (process_->information.hProcess != nullptr) wait();
}

int Helper::wait() {
  WaitForSingleObject(process_->information.hProcess, INFINITE);
  DWORD code = 0;
  // After the infinite wait the process has ended, so the code read here is its real exit code.
  GetExitCodeProcess(process_->information.hProcess, &code);
  CloseHandle(process_->information.hProcess);
  process_->information.hProcess = nullptr;
  return static_cast<int>(code);
}

}  // namespace layer_test
