// Whose files the store takes for the user's own on Windows (the lock file,
// the store directory): the user's, as on POSIX, and nobody else's.
#include <windows.h>
// After windows.h:
#include <doctest.h>
#include <sddl.h>

#include <string>

#include "private_access_windows.h"
#include "support.h"

namespace layer_test {
namespace {

using vaultkeep::os::windows::PrivateSecurity;

TEST_CASE("the owners trusted are the user and the owner of the user's new files alone") {
  PrivateSecurity security;
  REQUIRE(security.build(PrivateSecurity::Kind::file) == ERROR_SUCCESS);
  const std::string user = current_user_sid();
  const std::string owner = default_owner_sid();  // elevated: the Administrators group
  struct Case {
    std::string sid;
    bool trusted;
  };
  const Case cases[] = {
      {user, true},
      {owner, true},
      {"S-1-5-18", user == "S-1-5-18" || owner == "S-1-5-18"},   // the system
      {"S-1-5-32-544", owner == "S-1-5-32-544"},                 // the Administrators group
      {"S-1-1-0", false},                                        // everyone
      {"S-1-5-7", false},                                        // anonymous
      {"S-1-5-21-1004336348-1177238915-682003330-1001", false},  // another user
  };
  for (const Case& known : cases) {
    CAPTURE(known.sid);
    PSID sid = nullptr;
    REQUIRE(ConvertStringSidToSidA(known.sid.c_str(), &sid));
    CHECK(security.trusts_owner(sid) == known.trusted);
    LocalFree(sid);
  }
  if (under_wine()) {
    MESSAGE(
        "Wine keeps no owners of its own: a file's owner is the user, or anonymous where "
        "another Unix user owns it (see the tests of another user's files)");
  }
}

}  // namespace
}  // namespace layer_test
