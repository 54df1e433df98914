/*
 * Holds the helpers that need no system calls of their own. Scratch names a fresh directory under
 * the temporary directory, creates it, and removes it with its contents on destruction. The path
 * and byte helpers feed layer calls and INFO messages. InterruptProbe gives the layer a callback
 * that counts and times its calls, so that a test can check the layer's polling once the call
 * returns.
 */
#include "support.h"

#include <doctest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

namespace layer_test {

std::string program;

Scratch::Scratch() {
  // The counter keeps names apart within one process even if random_device repeats a value; the
  // random part keeps apart runs that happen at the same time.
  static std::atomic<unsigned> made{0};
  std::random_device random;
  const std::string name = "layer-test-" + std::to_string(random()) + "-" + std::to_string(++made);
  path_ = std::filesystem::temp_directory_path() / name;
  make_directory(path_);
}

Scratch::~Scratch() { remove_tree(path_); }

Path long_directory(const Path& base) {
  Path directory = base;
  for (const char letter : {'a', 'b', 'c', 'd', 'e'}) {
    directory /= std::string(60, letter);
    make_directory(directory);
  }
  // Each part adds 61 characters, so five parts add at least 305 beyond `base`, and the check
  // holds for any base.
  REQUIRE(directory.native().size() > 300);
  return directory;
}

Path non_ascii_name(std::string_view suffix) {
  std::u8string name = u8"凭证-crédits";
  name.append(suffix.begin(), suffix.end());
  return Path(name);
}

std::string text(const Path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

Path foreign_owned_directory() {
  const char* named = std::getenv("LAYER_TEST_FOREIGN_DIR");
  return named == nullptr ? Path() : Path(named);
}

InterruptProbe::InterruptProbe(int stop_at)
    : stop_at_(stop_at), last_(std::chrono::steady_clock::now()) {}

std::function<bool()> InterruptProbe::interrupted() {
  return [this] {
    const auto now = std::chrono::steady_clock::now();
    // The first gap is measured from construction. The call stops on exactly the stop_at-th call,
    // so a stop_at of zero or below never stops.
    longest_silence_ = std::max(longest_silence_, now - last_);
    last_ = now;
    return ++asked_ == stop_at_;  // a signal handler raised, say
  };
}

void InterruptProbe::check_stopped_when_told() const {
  const auto stopped = std::chrono::steady_clock::now();
  CHECK(asked_ == stop_at_);
  // Asked about every interrupt_check_interval; generous bounds for a loaded
  // machine, far below the seconds the wait would take otherwise.
  CHECK(longest_silence_ < 4 * vaultkeep::os::interrupt_check_interval);
  CHECK(stopped - last_ < vaultkeep::os::interrupt_check_interval);
}

std::string describe(const Failure& failure) {
  if (!failure) return "no failure";
  std::string out = "failure: code " + std::to_string(failure.code);
  if (failure.reason != nullptr) out += std::string(", ") + failure.reason;
  if (!failure.file.empty()) out += ", file " + text(failure.file);
  if (failure.errno_code != 0) out += ", errno " + std::to_string(failure.errno_code);
  return out;
}

}  // namespace layer_test
