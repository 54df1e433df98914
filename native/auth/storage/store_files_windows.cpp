// The store's system calls on Windows: files. The lock is in
// store_lock_file_windows.cpp, the access lists in private_access_windows.cpp.
//
// Paths go to the wide-character API as UTF-16, so that a profile path
// outside the ANSI code page (a user name in Chinese, say) works, and in their
// verbatim form when they are long (system_path).
#include "store_files_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "private_access_windows.h"
#include "store_files.h"

namespace vaultkeep::os {

using windows::as_handle;
using windows::as_integer;
using windows::directory_in_the_way;
using windows::identity_of;
using windows::last_failure;
using windows::not_a_regular_file;
using windows::PrivateSecurity;
using windows::system_failure;
using windows::system_path;

namespace windows {

std::wstring system_path(const Path& path) {
  const std::wstring& given = path.native();
  const auto verbatim_or_device = [](std::wstring_view text) {
    return text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\");
  };
  if (given.empty() || verbatim_or_device(given)) return given;
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return given;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return given;
  full.resize(length);
  // 260 less room for a short name: what CreateDirectoryW takes.
  constexpr std::size_t classic_limit = MAX_PATH - 12;
  if (full.size() < classic_limit || verbatim_or_device(full)) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Failure identity_of(HANDLE handle, FileId& id) {
  FILE_ID_INFO by_id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &by_id, sizeof by_id)) {
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof by_id.FileId.Identifier);
    std::memcpy(halves, by_id.FileId.Identifier, sizeof halves);
    id = {by_id.VolumeSerialNumber, halves[0], halves[1]};
    return {};
  }
  // Before Windows 8, and on file systems that keep no such id (FAT).
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return last_failure();
  id = {info.dwVolumeSerialNumber,
        (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}, 0};
  return {};
}

}  // namespace windows

namespace {

// New files are named ".<name>." and six letters or digits, beside their
// target, as on POSIX. CREATE_NEW refuses a name already taken, so the names
// need not be secret: a taken one costs another attempt.
constexpr std::size_t suffix_length = 6;
constexpr int naming_attempts = 100;
constexpr std::wstring_view suffix_alphabet =
    L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The longest pause between two attempts to replace a target held open.
constexpr DWORD longest_replace_pause_ms = static_cast<DWORD>(interrupt_check_interval.count());

constexpr const char* held_open_reason =
    "held open by another program, which keeps it from being replaced";

Path directory_of(const Path& path) {
  Path directory = path.parent_path();
  return directory.empty() ? Path(L".") : directory;
}

// Letters and digits for new files' names, from a generator seeded by the
// clock, the process and the thread (splitmix64).
class NameSuffixes {
 public:
  NameSuffixes() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state_ = static_cast<std::uint64_t>(now.QuadPart) ^
             (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId();
  }

  // Overwrites the last suffix_length characters of `name`.
  void fill(std::wstring& name) {
    for (std::size_t i = name.size() - suffix_length; i < name.size(); ++i) {
      name[i] = suffix_alphabet[next() % suffix_alphabet.size()];
    }
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

// Creates a new private file at `name` for writing, shared with nobody until
// it is closed. INVALID_HANDLE_VALUE with the error set on failure, also when
// something (a link included) is there already.
HANDLE create_new(const std::wstring& name, PrivateSecurity& security) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Creates the new file under a name not yet taken, written into `staging`
// (the system path of ".<name>." and room for the suffix, which ends it).
// INVALID_HANDLE_VALUE and `error` on failure.
HANDLE create_staging_file(std::wstring& staging, PrivateSecurity& security, DWORD& error) {
  NameSuffixes suffixes;
  for (int attempt = 0; attempt < naming_attempts; ++attempt) {
    suffixes.fill(staging);
    const HANDLE file = create_new(staging, security);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

DWORD write_all(HANDLE file, const std::byte* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

// Writes `data` to the new file `file`, flushes it to the disk (Windows
// promises that much of FlushFileBuffers) and closes it.
DWORD write_and_close(HANDLE file, std::span<const std::byte> data) {
  DWORD error = write_all(file, data.data(), data.size());
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  return error;
}

// FILE_RENAME_INFO as SetFileInformationByHandle takes it for FileRenameInfoEx
// (Windows 10 1607 and later), whose first member is a set of flags. Written
// out here because the SDKs declare that form only for new enough targets.
struct RenameRequest {
  DWORD flags;
  HANDLE root_directory;
  DWORD name_bytes;
  WCHAR name[1];
};
static_assert(offsetof(RenameRequest, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameRequest, name_bytes) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(RenameRequest, name) == offsetof(FILE_RENAME_INFO, FileName));

constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

// Renames `from` over `to` as POSIX does: the name passes to the new file at
// once, while programs that hold the old one open (sharing deletion) keep
// reading it. ERROR_INVALID_PARAMETER where the system or the file system
// does not know this rename.
DWORD rename_posix_style(const std::wstring& from, const std::wstring& to) {
  const HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = to.size() * sizeof(WCHAR);
  std::vector<std::byte> buffer(offsetof(RenameRequest, name) + name_bytes + sizeof(WCHAR));
  auto* request = new (buffer.data()) RenameRequest{};
  request->flags = rename_replace_if_exists | rename_posix_semantics;
  request->name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(buffer.data() + offsetof(RenameRequest, name), to.c_str(), name_bytes);
  const bool renamed = SetFileInformationByHandle(file, file_rename_info_ex, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()));
  const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  return error;
}

// One attempt to move `from` over `to` in one step, as os.replace does.
DWORD rename_over(const std::wstring& from, const std::wstring& to) {
  const DWORD error = rename_posix_style(from, to);
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION) {
    return error;
  }
  // Older Windows, file systems without that rename (FAT, some shares), Wine:
  // the classic rename, which a reader of the target blocks even when it
  // shares deletion.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? ERROR_SUCCESS
             : GetLastError();
}

// Why a rename over `to` was refused: Windows says access denied (or sharing
// violation) alike for causes that time mends and causes it does not.
enum class Refusal {
  passing,    // held open, or removed but still open somewhere: try again
  read_only,  // the read-only attribute, which a rename on POSIX ignores
  directory,  // a directory in the target's place
  denied,     // the target's access list keeps the user from replacing it
};

Refusal why_refused(const std::wstring& to) {
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refusal::directory;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Refusal::read_only;
  }
  // Asking for the right to delete the target, which replacing it takes,
  // tells a program holding it open (a sharing violation) from an access
  // list that refuses it.
  const HANDLE probe =
      CreateFileW(to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);  // let go of meanwhile, or held by a reader sharing deletion
    return Refusal::passing;
  }
  // Refused although its attributes could be read: its list refuses it. (A
  // file removed while still open, whose last handle ends it, refuses both.)
  return GetLastError() == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
             ? Refusal::denied
             : Refusal::passing;
}

// Moves `from` over `to`, trying again in growing pauses while the target is
// held open, for at most `patience`, and asking `interrupted` (if given)
// between the pauses whether to stop.
Failure move_over(const std::wstring& from, const std::wstring& to,
                  std::chrono::milliseconds patience, const std::function<bool()>& interrupted) {
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG patience_ms = static_cast<ULONGLONG>(std::max<std::int64_t>(patience.count(), 0));
  const ULONGLONG check_ms = static_cast<ULONGLONG>(interrupt_check_interval.count());
  ULONGLONG asked = start;
  DWORD pause_ms = 1;
  // The target's attributes, once this cleared its read-only one: put back
  // when the target stays.
  DWORD cleared_from = INVALID_FILE_ATTRIBUTES;
  const auto fail = [&](Failure failure) {
    if (cleared_from != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(to.c_str(), cleared_from);
    return failure;
  };
  for (;;) {
    const DWORD error = rename_over(from, to);
    if (error == ERROR_SUCCESS) return {};
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      return fail(system_failure(error));
    }
    switch (why_refused(to)) {
      case Refusal::directory:
        return fail(directory_in_the_way());
      case Refusal::denied:
        return fail(system_failure(error));
      case Refusal::read_only: {
        const DWORD attributes = GetFileAttributesW(to.c_str());
        if (cleared_from != INVALID_FILE_ATTRIBUTES || attributes == INVALID_FILE_ATTRIBUTES) {
          return fail(system_failure(error));
        }
        const DWORD writable = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (!SetFileAttributesW(to.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
          return fail(last_failure());
        }
        cleared_from = attributes;
        continue;  // at once
      }
      case Refusal::passing:
        break;
    }
    const ULONGLONG now = GetTickCount64();
    if (now - start >= patience_ms) {
      return fail(Failure{static_cast<int>(error), held_open_reason, {}});
    }
    if (interrupted && now - asked >= check_ms) {
      asked = now;
      if (interrupted()) return fail(Failure{ERROR_OPERATION_ABORTED, interrupted_reason, {}});
    }
    Sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, longest_replace_pause_ms);
  }
}

// Removes the read-only file at `name`, which DeleteFileW refuses where
// unlink on POSIX does not: clears the attribute and removes the file
// through one handle, so that only a plain file is touched, and only the one
// opened. The attribute belongs to the file, not to the name: a file with
// other names keeps it and is left alone, and the attribute is put back
// where the removal is refused after all.
DWORD remove_read_only(const std::wstring& name) {
  const HANDLE file =
      CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  FILE_BASIC_INFO basic;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = ERROR_SUCCESS;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandle(file, &info)) {
    error = GetLastError();
  } else if ((basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
                 0 ||
             info.nNumberOfLinks != 1) {
    error = ERROR_ACCESS_DENIED;  // not a plain file of one name by now: somebody else's
  } else {
    const DWORD writable = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    FILE_BASIC_INFO change{};  // times of zero stay as they are
    change.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)) {
      error = GetLastError();
    } else if (!SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) {
      error = GetLastError();
      FILE_BASIC_INFO restore{};
      restore.FileAttributes = basic.FileAttributes;
      SetFileInformationByHandle(file, FileBasicInfo, &restore, sizeof restore);
    }
  }
  CloseHandle(file);
  return error;
}

bool is_staging_name(std::wstring_view entry, std::wstring_view name, Staging kind) {
  // "." + name + "." + a suffix of `length` characters + `ending`
  const std::size_t length = kind == Staging::replacement ? suffix_length : 16;
  const std::wstring_view ending = kind == Staging::replacement ? L"" : L".new";
  const std::size_t prefix = name.size() + 2;
  if (entry.size() != prefix + length + ending.size()) return false;
  if (entry[0] != L'.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != L'.') {
    return false;
  }
  if (entry.substr(prefix + length) != ending) return false;
  for (const wchar_t c : entry.substr(prefix, length)) {
    const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
    const bool alnum = hex || (c >= L'g' && c <= L'z') || (c >= L'A' && c <= L'Z');
    if (!(kind == Staging::replacement ? alnum : hex)) return false;
  }
  return true;
}

}  // namespace

// ---- File ----------------------------------------------------------------------------

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, closed);
  }
  return *this;
}

File::~File() {
  if (is_open()) CloseHandle(as_handle(handle_));
}

// ---- reading -------------------------------------------------------------------------

Failure read_regular_file(const Path& path, std::size_t limit, File& file, std::string& content) {
  // Shared for writing and deletion, as Python's open() is not: a reader does
  // not stand in the way of a replacement where Windows renames POSIX-style.
  // A directory opens too (FILE_FLAG_BACKUP_SEMANTICS), so that it is told
  // from a file that may not be read.
  const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  File opened(as_integer(handle));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) return not_a_regular_file();
  if (!GetFileInformationByHandle(handle, &info)) return last_failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return directory_in_the_way();
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return system_failure(ERROR_FILE_TOO_LARGE);

  const std::size_t cap = limit + 1;
  content.assign(std::min(static_cast<std::size_t>(size) + 1, cap), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == cap) return system_failure(ERROR_FILE_TOO_LARGE);
      content.resize(std::min(cap, filled * 2));
    }
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, content.data() + filled, chunk, &got, nullptr)) return last_failure();
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  file = std::move(opened);
  return {};
}

Failure open_for_identity(const Path& path, File& file) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  file = File(as_integer(handle));
  return {};
}

Failure names_open_file(const Path& path, const File& file, bool& same) {
  return windows::names_handle(path, as_handle(file.handle()), 0, same);
}

Failure windows::names_handle(const Path& path, HANDLE handle, DWORD open_flags, bool& same) {
  // Removed while open: until its last handle closes, Windows (before it
  // removes names POSIX-style) keeps the name, which no longer counts.
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
      (standard.DeletePending || standard.NumberOfLinks == 0)) {
    same = false;
    return {};
  }
  const HANDLE named = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | open_flags, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    // Gone; or another file, removed while still open somewhere, which
    // Windows keeps refusing to open until its last handle closes (reading a
    // file's attributes is refused for nothing else in a directory that may
    // be listed).
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        error != ERROR_ACCESS_DENIED) {
      return system_failure(error);
    }
    same = false;
    return {};
  }
  FileId by_name;
  FileId by_handle;
  Failure failure = identity_of(named, by_name);
  if (!failure) failure = identity_of(handle, by_handle);
  CloseHandle(named);
  if (failure) return failure;
  same = by_name == by_handle;
  return {};
}

// ---- private files ---------------------------------------------------------------------

// Durability. Windows promises that FlushFileBuffers puts the new file's data
// on the disk before the file takes the target's name. It promises nothing for
// the rename itself: MOVEFILE_WRITE_THROUGH only waits for moves done as a
// copy and a delete (to another volume, which a file beside its target never
// is), and a rename within a volume is a change to the directory that the file
// system writes out in its own time (NTFS: with its journal). So after a crash
// the target holds the old data or the new, each whole; to narrow the window
// in which it is the old, the directory is flushed afterwards
// (sync_directory_of), which NTFS accepts and some file systems refuse.
Failure replace_privately(const Path& target, std::span<const std::byte> data, unsigned /*mode*/,
                          std::chrono::milliseconds patience,
                          const std::function<bool()>& interrupted) {
  PrivateSecurity security;
  if (const DWORD error = security.build(PrivateSecurity::Kind::file); error != ERROR_SUCCESS) {
    return system_failure(error);
  }
  // Resolved once: the suffix, letters and digits at the end, is the same
  // in the system's form of the name.
  std::wstring staging =
      system_path(directory_of(target) /
                  (L"." + target.filename().wstring() + L"." + std::wstring(suffix_length, L'0')));
  DWORD error = ERROR_SUCCESS;
  const HANDLE file = create_staging_file(staging, security, error);
  if (file == INVALID_HANDLE_VALUE) return system_failure(error);
  error = write_and_close(file, data);
  Failure failure = system_failure(error);
  if (!failure) failure = move_over(staging, system_path(target), patience, interrupted);
  if (failure) {
    DeleteFileW(staging.c_str());
    return failure;
  }
  // A failure here loses nothing already written.
  sync_directory_of(target);
  return {};
}

Failure create_privately(const Path& path, std::span<const std::byte> data, unsigned /*mode*/) {
  PrivateSecurity security;
  if (const DWORD error = security.build(PrivateSecurity::Kind::file); error != ERROR_SUCCESS) {
    return system_failure(error);
  }
  const std::wstring name = system_path(path);
  const HANDLE file = create_new(name, security);
  if (file == INVALID_HANDLE_VALUE) return last_failure();
  const DWORD error = write_and_close(file, data);
  if (error != ERROR_SUCCESS) DeleteFileW(name.c_str());
  return system_failure(error);
}

std::vector<Failure> remove_leftovers(const Path& target, Staging kind) {
  std::vector<Failure> failures;
  const Path directory = directory_of(target);
  const std::wstring name = target.filename().wstring();
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW(system_path(directory / L"*").c_str(), FindExInfoBasic,
                                         &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      failures.push_back(Failure{static_cast<int>(error), nullptr, directory});
    }
    return failures;
  }
  do {
    // Only plain files: a directory or link of such a name is somebody else's.
    const DWORD not_plain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((entry.dwFileAttributes & not_plain) != 0) continue;
    if (!is_staging_name(entry.cFileName, name, kind)) continue;
    const Path leftover = directory / entry.cFileName;
    const std::wstring leftover_name = system_path(leftover);
    if (!DeleteFileW(leftover_name.c_str())) {
      DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED && (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        error = remove_read_only(leftover_name);
      }
      if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
        failures.push_back(Failure{static_cast<int>(error), nullptr, leftover});
      }
    }
  } while (FindNextFileW(search, &entry));
  const DWORD end = GetLastError();
  if (end != ERROR_NO_MORE_FILES) {
    failures.push_back(Failure{static_cast<int>(end), nullptr, directory});
  }
  FindClose(search);
  return failures;
}

// A request, not a promise: see "Durability" above. Flushing a directory needs
// a handle open for writing to it.
Failure sync_directory_of(const Path& path) {
  const HANDLE directory = CreateFileW(system_path(directory_of(path)).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return last_failure();
  const DWORD error = FlushFileBuffers(directory) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(directory);
  return system_failure(error);
}

// ---- the store directory ---------------------------------------------------------------

bool is_directory(const Path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Failure make_directory_private(const Path& directory) {
  PrivateSecurity security;
  if (const DWORD error = security.build(PrivateSecurity::Kind::directory);
      error != ERROR_SUCCESS) {
    return system_failure(error);
  }
  const HANDLE handle = CreateFileW(system_path(directory).c_str(), READ_CONTROL | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = GetFileInformationByHandle(handle, &info) ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_SUCCESS && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ERROR_DIRECTORY;
  }
  // Another user's directory is not made this user's: chmod refuses it on
  // POSIX too (EPERM), whoever may change its list.
  bool owned = false;
  if (error == ERROR_SUCCESS) error = security.check_owner(handle, owned);
  if (error == ERROR_SUCCESS && !owned) {
    CloseHandle(handle);
    return windows::owned_by_another_user();
  }
  if (error == ERROR_SUCCESS) error = security.apply(handle);
  CloseHandle(handle);
  return system_failure(error);
}

}  // namespace vaultkeep::os
