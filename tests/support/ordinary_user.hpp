// Tests of what a user without the rights to a folder meets. Run as root, the system
// checks no rights at all, so a test program built with ordinary_user_main.cpp as its
// main gives up root for an ordinary user (nobody, 65534) before GoogleTest or any test
// starts a thread; run as an ordinary user already, it stays that user. Its tests work
// in folders they make themselves, which that user owns.
#pragma once

#include <optional>
#include <string>

namespace tavro::testing {

// Why the program does not run as a user whom folder rights refuse (its tests skip), or
// none.
[[nodiscard]] const std::optional<std::string>& ordinary_user_refused();

}  // namespace tavro::testing
