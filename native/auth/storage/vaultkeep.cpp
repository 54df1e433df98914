// ravelo.auth.storage.vaultkeep: the credential store.
//
// One JSON document (the login session and one cached JWT per back-end
// system) kept in the OS credential vault through `keyring`, or, when the
// vault cannot be used, AES-256-GCM-encrypted in `credentials.bin`.
//
// Every name the module binds is looked up in its namespace at each use, so
// that rebinding one (a test's stand-in vault, clock or encrypter) takes
// effect at the next call. The numbers in `fail()`/`at()` are the source
// lines that traceback entries report.
#include <cerrno>
#include <string>
#include <vector>

#include "frame.h"
#include "plain_path.h"
#include "store_files.h"
#include "store_files_python.h"
#include "store_lock.h"

namespace vaultkeep {

using frame::attr;
using frame::Borrowed;
using frame::Call;
using frame::call_method;
using frame::call_method_kw;
using frame::Check;
using frame::FunctionSpec;
using frame::global;
using frame::invoke;
using frame::invoke_kw;
using frame::Names;
using frame::Param;
using frame::Ref;
using frame::set_attr;
using frame::Str;
using frame::truth;

// ---- constant strings ------------------------------------------------------

Str s_json{"json"};
Str s_logging{"logging"};
Str s_time{"time"};
Str s_stat{"stat"};
Str s_datetime{"datetime"};
Str s_timezone{"timezone"};
Str s_timedelta{"timedelta"};
Str s_pathlib{"pathlib"};
Str s_Path{"Path"};
Str s_cryptography_exceptions{"cryptography.exceptions"};
Str s_InvalidTag{"InvalidTag"};
Str s_crypto_module{"ravelo.auth.storage.crypto"};
Str s_Crypto{"Crypto"};
Str s_config_module{"ravelo.config"};
Str s_CONFIG_DIR{"CONFIG_DIR"};
Str s__logger{"_logger"};
Str s_getLogger{"getLogger"};
Str s_logger_name{"ravelo.auth.storage"};
Str s_keyring{"keyring"};
Str s_keyring_errors{"keyring.errors"};
Str s_errors{"errors"};
Str s_NoKeyringError{"NoKeyringError"};
Str s__KEYRING_AVAILABLE{"_KEYRING_AVAILABLE"};
Str s__KEYRING_SERVICE{"_KEYRING_SERVICE"};
Str s__KEYRING_ACCOUNT{"_KEYRING_ACCOUNT"};
Str s_service{"ravelo-auth"};
Str s_account{"credentials"};
Str s_property{"property"};

Str s__use_keyring{"_use_keyring"};
Str s__dir{"_dir"};
Str s__path{"_path"};
Str s__crypto{"_crypto"};
Str s_credentials_bin{"credentials.bin"};
Str s_key_file{".key"};
Str s_lock_file{".credentials.lock"};
Str s_mkdir{"mkdir"};
Str s_chmod{"chmod"};
Str s_exists{"exists"};
Str s_unlink{"unlink"};
Str s_read_bytes{"read_bytes"};
Str s_S_IRUSR{"S_IRUSR"};
Str s_S_IWUSR{"S_IWUSR"};
Str s_S_IXUSR{"S_IXUSR"};
Str s_get_password{"get_password"};
Str s_set_password{"set_password"};
Str s_delete_password{"delete_password"};
Str s_debug{"debug"};
Str s_dumps{"dumps"};
Str s_loads{"loads"};
Str s_encrypt{"encrypt"};
Str s_decrypt{"decrypt"};
Str s_load{"load"};
Str s__save{"_save"};
Str s_get{"get"};
Str s_update{"update"};
Str s_setdefault{"setdefault"};
Str s_now{"now"};
Str s_utc{"utc"};
Str s_isoformat{"isoformat"};
Str s_session_id{"session_id"};
Str s_email{"email"};
Str s_session_expires_at{"session_expires_at"};
Str s_tokens{"tokens"};
Str s_device_code{"device_code"};
Str s_jwt{"jwt"};
Str s_expires_at{"expires_at"};
Str s_saved_at{"saved_at"};
Str s_errno{"errno"};

Str s_read_failed{"Keychain 读取失败，降级到文件存储: %s"};
Str s_write_failed{"Keychain 写入失败，降级到文件存储: %s"};
Str s_clear_failed{"Keychain 清除失败（可能无存储记录）: %s"};
Str s_leftover_failed{"残留临时文件清理失败: %s"};

Names kw_mkdir{"mode", "parents", "exist_ok"};
Names kw_missing_ok{"missing_ok"};
Names kw_seconds{"seconds"};

// ---- shared steps ------------------------------------------------------------

Ref new_dict() { return Ref::steal(PyDict_New()); }

// self.<name>.<method>(), with the attribute read afresh.
Ref call_on_attribute(Borrowed self, Borrowed name, Borrowed method) {
  Ref target = attr(self, name);
  return target ? call_method(target, method) : Ref();
}

// module.<name>, for a module bound in our namespace.
Ref global_attr(Borrowed module, Borrowed name) {
  Ref object = global(module);
  return object ? attr(object, name) : Ref();
}

// stat.<a> | stat.<b> [| stat.<c>], composed at run time.
Ref mode_from_stat(std::initializer_list<const Str*> flags) {
  Ref mode;
  for (const Str* flag : flags) {
    Ref bit = global_attr(s_stat, *flag);
    if (!bit) return {};
    mode = mode ? Ref::steal(PyNumber_Or(mode.get(), bit.get())) : bit;
    if (!mode) return {};
  }
  return mode;
}

// `data = self.load()`, and `{}` in place of a falsy result.
Ref load_or_empty(Borrowed self) {
  Ref data = call_method(self, s_load);
  if (!data) return {};
  int present = truth(data);
  if (present < 0) return {};
  return present ? data : new_dict();
}

// Takes the store's lock, the file `.credentials.lock` in the store directory,
// for the life of `lock`.
bool lock_store(Borrowed self, StoreLock& lock) {
  Ref dir = attr(self, s__dir);
  Ref path = dir ? Ref::steal(PyNumber_TrueDivide(dir.get(), s_lock_file)) : Ref();
  return path && lock.acquire(path);
}

// keyring.<function>(_KEYRING_SERVICE, _KEYRING_ACCOUNT[, text])
Ref call_vault(Borrowed function, Borrowed text = nullptr) {
  Ref call = global_attr(s_keyring, function);
  Ref service = call ? global(s__KEYRING_SERVICE) : Ref();
  Ref account = service ? global(s__KEYRING_ACCOUNT) : Ref();
  if (!account) return {};
  return text ? invoke(call, service.get(), account.get(), text.get())
              : invoke(call, service.get(), account.get());
}

// `_logger.debug(message, e)` inside `except Exception as e:`, where `e` is
// the exception being handled (`sys.exception()`), also for log handlers.
Ref log_while_handling(Borrowed message, Borrowed error) {
  return frame::while_handling(error, [&] {
    Ref logger = global(s__logger);
    return logger ? call_method(logger, s_debug, message.get(), error.get()) : Ref();
  });
}

// The handlers of a guarded vault call:
//     except keyring.errors.NoKeyringError: pass      (when `quiet_without_backend`)
//     except Exception as e: _logger.debug(message, e)
enum class Absorbed { No, NoBackend, Logged };

// Returns Absorbed::No with an exception set when the failure is not absorbed.
Absorbed absorb_vault_error(Borrowed message, bool quiet_without_backend) {
  Ref error = frame::take_exception();
  if (quiet_without_backend) {
    Ref errors = global_attr(s_keyring, s_errors);
    Ref no_backend = errors ? attr(errors, s_NoKeyringError) : Ref();
    if (!no_backend) {
      frame::chain(std::move(error));
      return Absorbed::No;
    }
    if (frame::matches(error, no_backend)) return Absorbed::NoBackend;
  }
  if (!frame::matches(error, PyExc_Exception)) {
    frame::raise(std::move(error));
    return Absorbed::No;
  }
  Ref logged = log_while_handling(message, error);
  if (!logged) {
    frame::chain(std::move(error));
    return Absorbed::No;
  }
  return Absorbed::Logged;
}

// Removes the files that interrupted writes of `path` (of the kind given) left
// beside it: copies of the document or of the key, which would outlive a
// logout. What cannot be removed is logged, not raised: the operation that
// cleans up is done by then, and the next one tries again.
bool remove_leftovers(Borrowed path, os::Staging kind) {
  os::Path native;
  if (!native_path(path, native)) return false;
  std::vector<os::Failure> failures;
  if (!without_interpreter_lock([&] { failures = os::remove_leftovers(native, kind); })) {
    return false;
  }
  for (const os::Failure& failure : failures) {
    Ref error = os_error(failure, path);
    if (!error || !log_while_handling(s_leftover_failed, error)) return false;
  }
  return true;
}

// Makes a removal from the store directory durable; a failure loses nothing
// that is still there to lose, so it is not reported.
void sync_directory(Borrowed path) {
  os::Path native;
  if (!native_path(path, native)) {
    PyErr_Clear();
    return;
  }
  without_interpreter_lock([&] { os::sync_directory_of(native); });
  PyErr_Clear();
}

// Whether the store directory `dir` is there already. Asked only where an
// access list keeps it private, which the store gives a directory it creates.
bool directory_exists(Borrowed dir, bool& exists) {
  os::Path native;
  if (!native_path(dir, native)) return false;
  return without_interpreter_lock([&] { exists = os::is_directory(native); });
}

// Where mode bits keep nobody out (Windows), the store directory gets an
// access list for the user alone (and the system account), handed down to
// every file created in it, where POSIX gets mode 0o700.
bool make_private(Borrowed dir) {
  os::Path native;
  if (!native_path(dir, native)) return false;
  os::Failure failure;
  if (!without_interpreter_lock([&] { failure = os::make_directory_private(native); })) {
    return false;
  }
  return !failure || raise_failure(failure, dir);
}

// ---- CredentialStore.__init__ ------------------------------------------------

PyObject* store_init(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed base_dir = args[1];

  Ref available = global(s__KEYRING_AVAILABLE);
  if (!available) return call.fail(59);
  int vault = truth(available);
  if (vault < 0) return call.fail(59);
  Ref use_keyring = vault ? Ref::steal(PyBool_FromLong(base_dir.get() == Py_None)) : available;
  if (!set_attr(self, s__use_keyring, use_keyring)) return call.fail(59);

  Ref config_dir = frame::import_from(s_config_module, s_CONFIG_DIR);
  if (!config_dir) return call.fail(60);

  // Path(base_dir or CONFIG_DIR): the name first, then the operand.
  Ref path_type = global(s_Path);
  int given = path_type ? truth(base_dir) : -1;
  if (given < 0) return call.fail(61);
  Ref dir = invoke(path_type, given ? base_dir.get() : config_dir.get());
  if (!dir || !set_attr(self, s__dir, dir)) return call.fail(61);

  // A directory the store creates is private from the start, whatever the umask
  // would let through.
  dir = attr(self, s__dir);
  bool existed = true;
  if (os::private_by_access_list && dir && !directory_exists(dir, existed)) return call.fail(62);
  Ref private_mode = Ref::steal(PyLong_FromLong(0700));
  if (!dir || !private_mode ||
      !call_method_kw(dir, s_mkdir, {private_mode.get(), Py_True, Py_True}, kw_mkdir)) {
    return call.fail(62);
  }
  if (os::private_by_access_list && !existed && base_dir.get() == Py_None) {
    dir = attr(self, s__dir);
    if (!dir || !make_private(dir)) return call.fail(62);
  }

  if (base_dir.get() != Py_None) {
    Ref mode = mode_from_stat({&s_S_IRUSR, &s_S_IWUSR, &s_S_IXUSR});
    dir = mode ? attr(self, s__dir) : Ref();
    if (!dir || !call_method(dir, s_chmod, mode.get())) return call.fail(64);
    if (os::private_by_access_list) {
      dir = attr(self, s__dir);
      if (!dir || !make_private(dir)) return call.fail(64);
    }
  }

  dir = attr(self, s__dir);
  Ref path = dir ? Ref::steal(PyNumber_TrueDivide(dir.get(), s_credentials_bin)) : Ref();
  if (!path || !set_attr(self, s__path, path)) return call.fail(65);

  Ref crypto_type = global(s_Crypto);
  dir = crypto_type ? attr(self, s__dir) : Ref();
  Ref key_path = dir ? Ref::steal(PyNumber_TrueDivide(dir.get(), s_key_file)) : Ref();
  Ref crypto = key_path ? invoke(crypto_type, key_path.get()) : Ref();
  if (!crypto || !set_attr(self, s__crypto, crypto)) return call.fail(66);
  // The key is in place: copies that killed key creations left are junk.
  if (!remove_leftovers(key_path, os::Staging::key_creation)) return call.fail(66);
  Py_RETURN_NONE;
}

// ---- CredentialStore.base_dir ------------------------------------------------

PyObject* store_base_dir(Call& call, PyObject* const* args) {
  Ref dir = attr(args[0], s__dir);
  if (!dir) return call.fail(71);
  return dir.release();
}

// ---- CredentialStore.load ------------------------------------------------------

// json.loads(text), which must give a dict or None.
Ref parse_document(Borrowed text) {
  Ref loads = global_attr(s_json, s_loads);
  Ref document = loads ? invoke(loads, text.get()) : Ref();
  if (!document || !frame::check_dict_or_none(document)) return {};
  return document;
}

// The vault step: true with `document` set when the vault holds the document;
// true with `document` empty to go on with the file; false when failing.
bool load_from_vault(Call& call, Ref& document) {
  Ref text = call_vault(s_get_password);
  int stored = text ? truth(text) : -1;
  if (stored > 0) document = parse_document(text);
  if (stored == 0 || document) return true;
  if (absorb_vault_error(s_read_failed, true) == Absorbed::No) {
    call.at(85);
    return false;
  }
  return true;
}

// Up to this much of credentials.bin is read: a document takes a few kilobytes.
constexpr std::size_t credentials_limit = std::size_t{16} << 20;

// The Credential file as read once: its bytes, and the file they came from,
// held open, so that its identity cannot pass to a newer file meanwhile.
struct FileContent {
  Ref bytes;
  os::File file;  // closed when the file could not be held (a path that is no path)
};

// Reads the Credential file at `path`: natively for a plain pathlib path
// (only a regular file, never blocking on the open, at most
// credentials_limit bytes), else by calling path.read_bytes().
bool read_credentials(Borrowed path, FileContent& read) {
  os::Path native;
  if (!reads_as_standard_path(path)) {
    // Held by the name the path object gives, where it gives one.
    if (native_path(path, native)) {
      without_interpreter_lock([&] { os::open_for_identity(native, read.file); });
    }
    PyErr_Clear();
    read.bytes = call_method(path, s_read_bytes);
    return bool(read.bytes);
  }
  if (!native_path(path, native)) return false;
  Ref text = Ref::steal(PyOS_FSPath(path));
  // What io.open announces for read_bytes().
  if (!text || PySys_Audit("open", "Osi", text.get(), "r", io_read_flags()) < 0) return false;
  std::string content;
  os::Failure failure;
  if (!without_interpreter_lock([&] {
        failure = os::read_regular_file(native, credentials_limit, read.file, content);
      })) {
    return false;
  }
  if (failure) return raise_failure(failure, path);
  read.bytes = Ref::steal(
      PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
  return bool(read.bytes);
}

// The steps from the bytes of the Credential file to the document.
enum class Step { decrypt, parse, type_test };

// self._crypto.decrypt(raw), json.loads of the text, and the type test: the
// document (a dict or None), or nullptr with the exception set and the step
// that failed in `failed_at`.
Ref decode(Borrowed self, Borrowed raw, Step& failed_at) {
  failed_at = Step::decrypt;
  Ref crypto = attr(self, s__crypto);
  Ref text = crypto ? call_method(crypto, s_decrypt, raw.get()) : Ref();
  if (!text) return {};
  failed_at = Step::parse;
  Ref loads = global_attr(s_json, s_loads);
  Ref document = loads ? invoke(loads, text.get()) : Ref();
  if (!document) return {};
  failed_at = Step::type_test;
  return frame::check_dict_or_none(document) ? document : Ref();
}

// Whether `error`, raised at `step`, shows the file itself to be unusable:
// the cipher refused it (InvalidTag: the key does not fit or the data was
// altered; ValueError), its text is not JSON (or not UTF-8), or the JSON value
// is neither an object nor null. Anything else (MemoryError, a failing
// stand-in) says nothing about the file.
bool shows_the_file_unusable(Borrowed error, Step step, Borrowed invalid_tag) {
  switch (step) {
    case Step::decrypt:
      return frame::matches(error, invalid_tag) || frame::matches(error, PyExc_ValueError);
    case Step::parse:
      return frame::matches(error, PyExc_ValueError);
    case Step::type_test:
      return true;
  }
  return false;
}

// The read of the document by an operation that writes it back. A load()
// that had to leave an existing Credential file unread (it could not be read,
// or decrypting it failed for a reason that says nothing about it) answers
// None, which such an operation would take for "nothing stored" and write a
// new document over the kept one. So while an operation reads, load() leaves
// that failure here instead, and the operation raises it.
class ReadForUpdate {
 public:
  ReadForUpdate() : outer_(current_) { current_ = this; }
  ~ReadForUpdate() { current_ = outer_; }
  ReadForUpdate(const ReadForUpdate&) = delete;
  ReadForUpdate& operator=(const ReadForUpdate&) = delete;

  // The running operation's read, if load() runs inside one.
  static ReadForUpdate* current() { return current_; }
  // Takes the exception being raised as the reason the file was left unread.
  void keep_failure() { kept_ = frame::take_exception(); }
  // Raises what was kept: false then, true when nothing was.
  bool nothing_kept() {
    if (!kept_) return true;
    frame::raise(std::move(kept_));
    return false;
  }

 private:
  static thread_local ReadForUpdate* current_;
  ReadForUpdate* outer_;
  Ref kept_;
};

thread_local ReadForUpdate* ReadForUpdate::current_ = nullptr;

// `data = self.load() or {}` for an operation that writes it back: false with
// the exception raised, also when load() had to leave the file unread.
Ref load_for_update(Borrowed self) {
  ReadForUpdate reading;
  Ref data = load_or_empty(self);
  return data && reading.nothing_kept() ? data : Ref();
}

// `except Exception: return None`, the file kept: true with the error
// dropped (or left to the running operation); false with it raised again
// when it is not an Exception.
bool absorb_keeping_the_file() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  if (ReadForUpdate* reading = ReadForUpdate::current()) {
    reading->keep_failure();
  } else {
    PyErr_Clear();
  }
  return true;
}

// Whether `error` shows the store directory to be one nobody may change
// (read-only, or not ours): no writer can replace the file there either.
bool directory_is_read_only(Borrowed error) {
  if (frame::matches(error, PyExc_PermissionError)) return true;
  if (!frame::matches(error, PyExc_OSError)) return false;
  Ref code = attr(error, s_errno);
  const bool read_only = code && PyLong_Check(code.get()) && PyLong_AsLong(code.get()) == EROFS;
  if (PyErr_Occurred()) PyErr_Clear();  // no errno attribute, or one past a long
  return read_only;
}

// Under the store's lock: whether the Credential file at `path` is still the
// one read into `read`; if not, `read` becomes the newer one.
enum class Still { same, newer, gone, failed };

Still still_the_file_read(Borrowed path, FileContent& read) {
  // Without a hold on it (a path object that names no file), there is
  // nothing to compare: the file read is taken to be the one there.
  if (!read.file.is_open()) return Still::same;
  os::Path native;
  if (!native_path(path, native)) return Still::failed;
  bool same = false;
  os::Failure failure;
  if (!without_interpreter_lock([&] { failure = os::names_open_file(native, read.file, same); })) {
    return Still::failed;
  }
  if (failure) {
    raise_failure(failure, path);
    return Still::failed;
  }
  if (same) return Still::same;
  FileContent newer;
  if (!read_credentials(path, newer)) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return Still::failed;
    PyErr_Clear();
    return Still::gone;
  }
  read = std::move(newer);
  return Still::newer;
}

PyObject* store_load(Call& call, PyObject* const* args) {
  Borrowed self = args[0];

  Ref use_keyring = attr(self, s__use_keyring);
  int vault = use_keyring ? truth(use_keyring) : -1;
  if (vault < 0) return call.fail(80);
  if (vault) {
    Ref document;
    if (!load_from_vault(call, document)) return nullptr;
    if (document) return document.release();
  }

  Ref exists = call_on_attribute(self, s__path, s_exists);
  int present = exists ? truth(exists) : -1;
  if (present < 0) return call.fail(90);
  if (!present) Py_RETURN_NONE;

  // The bytes could not be read at all (a passing fault, a FIFO or other
  // non-file at the name, an oversized file): that says nothing about the
  // document, so the file stays for the next attempt.
  Ref path = attr(self, s__path);
  FileContent read;
  if (!path || !read_credentials(path, read)) {
    if (absorb_keeping_the_file()) Py_RETURN_NONE;
    return call.fail(92);
  }

  // A file that cannot be decrypted or parsed is deleted, but only while no
  // writer can be replacing it and only if it is still the file that was read:
  // another process may have saved a new document since.
  StoreLock lock;
  bool locked = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Step failed_at;
    Ref document = decode(self, read.bytes, failed_at);
    if (document) return document.release();

    // except (InvalidTag, Exception):
    Ref error = frame::take_exception();
    Ref invalid_tag = global(s_InvalidTag);
    if (!invalid_tag) {
      frame::chain(std::move(error));
      return call.fail(96);
    }
    if (!shows_the_file_unusable(error, failed_at, invalid_tag)) {
      frame::raise(std::move(error));
      if (absorb_keeping_the_file()) Py_RETURN_NONE;
      return call.fail(94);
    }

    if (!locked) {
      if (lock_store(self, lock)) {
        locked = true;
      } else {
        // In a directory nobody may change, nobody can replace the file
        // either: go on as without the lock, and let unlink() report.
        Ref refused = frame::take_exception();
        if (!directory_is_read_only(refused)) {
          frame::raise(std::move(refused));
          frame::chain(std::move(error));
          if (absorb_keeping_the_file()) Py_RETURN_NONE;
          return call.fail(96);
        }
      }
    }
    // A child forked meanwhile holds no lock: it must not delete.
    const Still still =
        !locked || lock.still_held() ? still_the_file_read(path, read) : Still::failed;
    if (still == Still::newer) continue;
    if (still == Still::gone) Py_RETURN_NONE;
    if (still == Still::failed) {
      frame::chain(std::move(error));
      if (absorb_keeping_the_file()) Py_RETURN_NONE;
      return call.fail(96);
    }
    Ref current = attr(self, s__path);
    if (!current || !call_method_kw(current, s_unlink, {Py_True}, kw_missing_ok)) {
      frame::chain(std::move(error));
      return call.fail(97);
    }
    Py_RETURN_NONE;
  }
  // Replaced again and again while it was read: whatever is there now stays.
  Py_RETURN_NONE;
}

// ---- CredentialStore._save -------------------------------------------------------

// Puts the bytes-like `data` in place of the file at `path`, crash-safe and
// private (`mode`). OSError naming `path` on failure, or what a signal
// handler raised while the replace waited for a reader of the file.
bool replace_privately(Borrowed path, Borrowed data, unsigned mode) {
  os::Path native;
  if (!native_path(path, native)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return false;
  const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf),
                                         static_cast<std::size_t>(view.len));
  os::Failure failure;
  const bool ran =
      without_interpreter_lock_interruptibly([&](const std::function<bool()>& interrupted) {
        failure = os::replace_privately(native, bytes, mode, os::replace_patience, interrupted);
      });
  PyBuffer_Release(&view);
  if (!ran) return false;
  if (failure.reason == os::interrupted_reason) return false;  // the handler's exception
  return !failure || raise_failure(failure, path);
}

PyObject* store_save(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed data = args[1];

  // One writer at a time; an operation that saves holds the lock already.
  StoreLock lock;
  if (!lock_store(self, lock)) return call.fail(101);

  Ref dumps = global_attr(s_json, s_dumps);
  Ref text = dumps ? invoke(dumps, data.get()) : Ref();
  if (!text) return call.fail(103);

  Ref use_keyring = attr(self, s__use_keyring);
  int vault = use_keyring ? truth(use_keyring) : -1;
  if (vault < 0) return call.fail(104);
  bool vault_refused = false;
  if (vault) {
    if (!lock.still_held()) return call.fail(106);
    if (call_vault(s_set_password, text)) {
      Ref path = attr(self, s__path);
      if (!path || !remove_leftovers(path, os::Staging::replacement)) return call.fail(106);
      Py_RETURN_NONE;
    }
    const Absorbed absorbed = absorb_vault_error(s_write_failed, true);
    if (absorbed == Absorbed::No) return call.fail(108);
    vault_refused = absorbed == Absorbed::Logged;
  }

  Ref crypto = attr(self, s__crypto);
  Ref encrypted = crypto ? call_method(crypto, s_encrypt, text.get()) : Ref();
  if (!encrypted) return call.fail(112);

  Ref mode = mode_from_stat({&s_S_IRUSR, &s_S_IWUSR});
  Ref path = mode ? attr(self, s__path) : Ref();
  if (!path) return call.fail(113);
  const long mode_bits = PyLong_AsLong(mode.get());
  if ((mode_bits == -1 && PyErr_Occurred()) || !lock.still_held() ||
      !replace_privately(path, encrypted, static_cast<unsigned>(mode_bits)) ||
      !remove_leftovers(path, os::Staging::replacement)) {
    return call.fail(113);
  }

  // The vault could be read but not written (on Windows: the document grew
  // past what its vault takes). Its older document would hide the newer file
  // from `load`, so it goes; a vault that refuses that too changes nothing.
  if (vault_refused && !call_vault(s_delete_password)) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(114);
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// ---- CredentialStore.save_session ------------------------------------------------

// `(stored and stored != given)` for data.get(key): 1, 0, or -1 on failure.
int differs_from_stored(Borrowed data, Borrowed key, Borrowed given) {
  Ref stored = call_method(data, s_get, key.get());
  int present = stored ? truth(stored) : -1;
  if (present <= 0) return present;
  stored = call_method(data, s_get, key.get());
  Ref unequal = stored ? Ref::steal(PyObject_RichCompare(stored.get(), given, Py_NE)) : Ref();
  return unequal ? truth(unequal) : -1;
}

PyObject* store_save_session(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed session_id = args[1];
  Borrowed email = args[2];
  Borrowed expires_at = args[3];
  Borrowed device_code = args[4];

  StoreLock lock;  // from the read to the write: no update lost to another writer
  if (!lock_store(self, lock)) return call.fail(124);
  Ref data = load_for_update(self);
  if (!data) return call.fail(125);

  // A login as somebody else, or a new session, drops every cached JWT.
  int changed = differs_from_stored(data, s_session_id, session_id);
  if (changed == 0) changed = differs_from_stored(data, s_email, email);
  if (changed < 0) return call.fail(128);

  Ref tokens;
  if (changed) {
    tokens = new_dict();
  } else {
    Ref empty = new_dict();
    tokens = empty ? call_method(data, s_get, s_tokens.get(), empty.get()) : Ref();
  }
  Ref update = tokens ? new_dict() : Ref();
  if (!update || PyDict_SetItem(update.get(), s_session_id, session_id) != 0 ||
      PyDict_SetItem(update.get(), s_email, email) != 0 ||
      PyDict_SetItem(update.get(), s_session_expires_at, expires_at) != 0 ||
      PyDict_SetItem(update.get(), s_tokens, tokens.get()) != 0) {
    return call.fail(133);
  }
  if (!call_method(data, s_update, update.get())) return call.fail(137);

  if (device_code.get() != Py_None &&
      PyObject_SetItem(data.get(), s_device_code, device_code) != 0) {
    return call.fail(139);
  }
  if (!lock.still_held() || !call_method(self, s__save, data.get())) return call.fail(140);
  Py_RETURN_NONE;
}

// ---- CredentialStore.save_token ------------------------------------------------------

// (datetime.now(timezone.utc) + timedelta(seconds=expires_in)).isoformat()
Ref expiry_text(Borrowed expires_in) {
  Ref datetime_type = global(s_datetime);
  Ref now_fn = datetime_type ? attr(datetime_type, s_now) : Ref();
  Ref utc = now_fn ? global_attr(s_timezone, s_utc) : Ref();
  Ref now = utc ? invoke(now_fn, utc.get()) : Ref();
  Ref timedelta = now ? global(s_timedelta) : Ref();
  Ref lifetime = timedelta ? invoke_kw(timedelta, {expires_in.get()}, kw_seconds) : Ref();
  Ref expiry = lifetime ? Ref::steal(PyNumber_Add(now.get(), lifetime.get())) : Ref();
  return expiry ? call_method(expiry, s_isoformat) : Ref();
}

// int(time.time())
Ref epoch_seconds() {
  Ref clock = global_attr(s_time, s_time);
  Ref seconds = clock ? invoke(clock) : Ref();
  return seconds ? Ref::steal(PyNumber_Long(seconds.get())) : Ref();
}

PyObject* store_save_token(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed system_key = args[1];
  Borrowed jwt = args[2];
  Borrowed expires_in = args[3];

  StoreLock lock;  // from the read to the write: no update lost to another writer
  if (!lock_store(self, lock)) return call.fail(145);
  Ref data = load_for_update(self);
  if (!data) return call.fail(146);

  Ref empty = new_dict();
  if (!empty || !call_method(data, s_setdefault, s_tokens.get(), empty.get())) {
    return call.fail(148);
  }

  Ref expires_at = expiry_text(expires_in);
  if (!expires_at) return call.fail(149);

  Ref entry = new_dict();
  if (!entry || PyDict_SetItem(entry.get(), s_jwt, jwt) != 0 ||
      PyDict_SetItem(entry.get(), s_expires_at, expires_at.get()) != 0) {
    return call.fail(150);
  }
  Ref saved_at = epoch_seconds();
  if (!saved_at || PyDict_SetItem(entry.get(), s_saved_at, saved_at.get()) != 0) {
    return call.fail(152);
  }

  Ref tokens = Ref::steal(PyObject_GetItem(data.get(), s_tokens));
  if (!tokens || PyObject_SetItem(tokens.get(), system_key, entry.get()) != 0) {
    return call.fail(154);
  }
  if (!lock.still_held() || !call_method(self, s__save, data.get())) return call.fail(155);
  Py_RETURN_NONE;
}

// ---- CredentialStore.remove_token ----------------------------------------------------

PyObject* store_remove_token(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed system_key = args[1];

  StoreLock lock;  // from the read to the write: no update lost to another writer
  if (!lock_store(self, lock)) return call.fail(165);
  Ref data = load_for_update(self);
  if (!data) return call.fail(166);

  Ref empty = new_dict();
  Ref tokens = empty ? call_method(data, s_get, s_tokens.get(), empty.get()) : Ref();
  if (!tokens) return call.fail(167);

  int cached = PySequence_Contains(tokens.get(), system_key);
  if (cached < 0) return call.fail(168);
  if (!cached) Py_RETURN_FALSE;

  if (PyObject_DelItem(tokens.get(), system_key) != 0) return call.fail(169);
  if (PyObject_SetItem(data.get(), s_tokens, tokens.get()) != 0) return call.fail(170);
  if (!lock.still_held() || !call_method(self, s__save, data.get())) return call.fail(171);
  Py_RETURN_TRUE;
}

// ---- CredentialStore.clear -------------------------------------------------------------

PyObject* store_clear(Call& call, PyObject* const* args) {
  Borrowed self = args[0];

  StoreLock lock;
  if (!lock_store(self, lock)) return call.fail(176);

  Ref use_keyring = attr(self, s__use_keyring);
  int vault = use_keyring ? truth(use_keyring) : -1;
  if (vault < 0) return call.fail(176);
  if (vault) {
    if (!lock.still_held()) return call.fail(179);
    if (!call_vault(s_delete_password) &&
        absorb_vault_error(s_clear_failed, false) == Absorbed::No) {
      return call.fail(179);
    }
  }

  Ref exists = call_on_attribute(self, s__path, s_exists);
  int present = exists ? truth(exists) : -1;
  if (present < 0 || !lock.still_held()) return call.fail(180);
  if (present && !call_on_attribute(self, s__path, s_unlink)) return call.fail(181);

  // Copies of the document or the key that interrupted writes left would
  // outlive the logout; and the logout must survive a crash.
  Ref path = attr(self, s__path);
  Ref dir = path ? attr(self, s__dir) : Ref();
  Ref key_path = dir ? Ref::steal(PyNumber_TrueDivide(dir.get(), s_key_file)) : Ref();
  if (!key_path || !remove_leftovers(path, os::Staging::replacement) ||
      !remove_leftovers(key_path, os::Staging::key_creation)) {
    return call.fail(181);
  }
  sync_directory(path);
  Py_RETURN_NONE;
}

// ---- the class and its functions -------------------------------------------------------

constexpr Param init_params[] = {{"self"}, {"base_dir", Check::None, "Path | None"}};
constexpr Param self_only[] = {{"self"}};
constexpr Param save_params[] = {{"self"}, {"data", Check::Dict, "dict"}};
constexpr Param session_params[] = {{"self"},
                                    {"session_id", Check::Str, "str"},
                                    {"email", Check::Str, "str"},
                                    {"expires_at", Check::Str, "str"},
                                    {"device_code", Check::StrOrNone, "str | None"}};
constexpr Param token_params[] = {{"self"},
                                  {"system_key", Check::Str, "str"},
                                  {"jwt", Check::Str, "str"},
                                  {"expires_in", Check::Int, "int"}};
constexpr Param remove_params[] = {{"self"}, {"system_key", Check::Str, "str"}};

// Local variables of the bodies, as `__code__` lists them after the parameters.
constexpr const char* init_locals[] = {"CONFIG_DIR"};
constexpr const char* load_locals[] = {"raw", "e"};
constexpr const char* save_locals[] = {"raw", "e"};
constexpr const char* save_session_locals[] = {"data", "session_changed"};
constexpr const char* save_token_locals[] = {"data", "expires_at", "entry"};
constexpr const char* remove_token_locals[] = {"data", "tokens"};
constexpr const char* clear_locals[] = {"e"};

const FunctionSpec init_spec{
    .name = "__init__",
    .qualname = "CredentialStore.__init__",
    .doc =
        "\n        Args:\n"
        "            base_dir: 存储目录，传入时跳过 Keychain（用于测试），\n"
        "                      默认使用 CONFIG_DIR（~/.config/ravelo/）\n"
        "        ",
    .first_line = 52,
    .params = init_params,
    .locals = init_locals,
    .defaults = 1,
    .body = store_init,
};

const FunctionSpec base_dir_spec{
    .name = "base_dir",
    .qualname = "CredentialStore.base_dir",
    .doc = "返回存储目录路径，供 TokenManager 构建文件锁路径。",
    .first_line = 68,
    .params = self_only,
    .return_annotation = "Path",
    .body = store_base_dir,
};

const FunctionSpec load_spec{
    .name = "load",
    .qualname = "CredentialStore.load",
    .doc =
        "加载凭证数据，返回完整凭证字典或 None（无凭证时）。\n\n"
        "        读取优先级：系统 Keychain > AES-256-GCM 加密文件。\n"
        "        加密文件解密失败（密钥不匹配）时自动清除损坏文件。\n"
        "        ",
    .first_line = 73,
    .params = self_only,
    .locals = load_locals,
    .return_annotation = "dict | None",
    .result = frame::ResultCheck::DictOrNone,
    .body = store_load,
};

const FunctionSpec save_spec{
    .name = "_save",
    .qualname = "CredentialStore._save",
    .doc = "持久化凭证数据，写入 Keychain 或加密文件。",
    .first_line = 100,
    .params = save_params,
    .locals = save_locals,
    .body = store_save,
};

const FunctionSpec save_session_spec{
    .name = "save_session",
    .qualname = "CredentialStore.save_session",
    .doc =
        "保存登录 session 信息。\n\n"
        "        当登录态切换（如重新登录其他账号或新的 session）时，必须清空旧 JWT，\n"
        "        避免后续请求继续复用上一位用户的缓存 token。\n"
        "        ",
    .first_line = 115,
    .params = session_params,
    .locals = save_session_locals,
    .defaults = 1,
    .body = store_save_session,
};

const FunctionSpec save_token_spec{
    .name = "save_token",
    .qualname = "CredentialStore.save_token",
    .doc = "保存指定系统的 JWT，将 expires_in（秒）转换为 ISO 格式的 expires_at。",
    .first_line = 143,
    .params = token_params,
    .locals = save_token_locals,
    .body = store_save_token,
};

const FunctionSpec remove_token_spec{
    .name = "remove_token",
    .qualname = "CredentialStore.remove_token",
    .doc =
        "移除指定系统的 JWT 缓存。\n\n"
        "        Args:\n"
        "            system_key: 系统唯一键\n\n"
        "        Returns:\n"
        "            是否成功移除（token 存在且已删除）\n"
        "        ",
    .first_line = 157,
    .params = remove_params,
    .locals = remove_token_locals,
    .return_annotation = "bool",
    .body = store_remove_token,
};

const FunctionSpec clear_spec{
    .name = "clear",
    .qualname = "CredentialStore.clear",
    .doc = nullptr,
    .first_line = 175,
    .params = self_only,
    .locals = clear_locals,
    .body = store_clear,
};

constexpr const FunctionSpec* functions[] = {
    &init_spec,         &base_dir_spec,   &load_spec,         &save_spec,
    &save_session_spec, &save_token_spec, &remove_token_spec, &clear_spec,
};

const char class_doc[] =
    "凭证存储管理器，负责 session 和 JWT 的持久化读写。\n\n"
    "    存储策略：Keychain 优先，AES-256-GCM 加密文件兜底。\n"
    "    测试环境通过传入 base_dir 参数跳过 Keychain（铁律8）。\n"
    "    ";

// The property `base_dir` wraps its getter; every other member is the function.
Ref as_member(const FunctionSpec& spec, Ref function) {
  if (&spec != &base_dir_spec) return function;
  Ref property = global(s_property);
  return property ? invoke(property, function.get()) : Ref();
}

// ---- the module body -----------------------------------------------------------------------

// Whether the vault can be used in this process, decided once.
int detect_keyring() {
  int line = 34;
  Ref keyring = frame::import_module(s_keyring);
  bool imported = keyring && frame::set_global(s_keyring, keyring);
  if (imported) {
    line = 35;
    keyring = frame::import_module(s_keyring_errors);
    imported = keyring && frame::set_global(s_keyring, keyring);
  }
  if (imported) return frame::set_global(s__KEYRING_AVAILABLE, Py_True) ? 0 : 36;

  // except Exception: the vault counts as absent.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return line;
  PyErr_Clear();
  return frame::set_global(s__KEYRING_AVAILABLE, Py_False) ? 0 : 38;
}

int module_body(Borrowed) {
  if (!frame::import_and_bind(s_json)) return 22;
  if (!frame::import_and_bind(s_logging)) return 23;
  if (!frame::import_and_bind(s_time)) return 24;
  if (!frame::import_and_bind(s_stat)) return 25;
  if (!frame::import_name_and_bind(s_datetime, s_datetime) ||
      !frame::import_name_and_bind(s_datetime, s_timezone) ||
      !frame::import_name_and_bind(s_datetime, s_timedelta)) {
    return 26;
  }
  if (!frame::import_name_and_bind(s_pathlib, s_Path)) return 27;
  note_standard_path_reading();
  if (!frame::import_name_and_bind(s_cryptography_exceptions, s_InvalidTag)) return 28;
  if (!frame::import_name_and_bind(s_crypto_module, s_Crypto)) return 29;

  Ref get_logger = global_attr(s_logging, s_getLogger);
  Ref logger = get_logger ? invoke(get_logger, s_logger_name.get()) : Ref();
  if (!logger || !frame::set_global(s__logger, logger)) return 31;

  if (int line = detect_keyring(); line != 0) return line;

  if (!frame::set_global(s__KEYRING_SERVICE, s_service)) return 41;
  if (!frame::set_global(s__KEYRING_ACCOUNT, s_account)) return 42;
  if (!frame::define_class("CredentialStore", class_doc, functions, as_member)) return 45;
  return 0;
}

constexpr const char* builtins[] = {"property"};

frame::ModuleInfo module_info{
    .short_name = "vaultkeep",
    .full_name = "ravelo.auth.storage.vaultkeep",
    .source_path = "ravelo/auth/storage/vaultkeep.py",
    .doc =
        "凭证存储模块。\n"
        "\n"
        "采用双层存储策略（铁律5）：\n"
        "- 优先使用系统 Keychain（macOS 钥匙串 / Linux Secret Service）\n"
        "- Keychain 不可用时兜底使用 AES-256-GCM 加密文件（credentials.bin）\n"
        "\n"
        "存储结构（JSON）：\n"
        "{\n"
        "    \"session_id\": \"...\",          # 登录 session\n"
        "    \"device_code\": \"...\",         # Device Flow 设备码\n"
        "    \"email\": \"...\",               # 用户邮箱\n"
        "    \"session_expires_at\": \"...\",  # session 过期时间（ISO 格式）\n"
        "    \"tokens\": {                   # 各系统 JWT\n"
        "        \"<system_key>\": {\n"
        "            \"jwt\": \"...\",\n"
        "            \"expires_at\": \"...\",  # JWT 过期时间（ISO 格式）\n"
        "            \"saved_at\": 1234567890\n"
        "        }\n"
        "    }\n"
        "}\n",
    .builtins = builtins,
    .functions = functions,
    .body = module_body,
};

}  // namespace vaultkeep

PyMODINIT_FUNC PyInit_vaultkeep() { return frame::init_module(vaultkeep::module_info); }
