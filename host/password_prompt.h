// wyr_host --hash-password: the password to hash, read from a terminal without echo (asked
// twice, so a typing slip does not lock its user out) or as one line of a pipe or file, for
// scripts and tests.
#pragma once

#include <string>

namespace wyrhost {

enum class PasswordRead {
  kRead,
  kEmpty,     // an empty line, or nothing at all
  kTooLong,   // more than kLongestPassword bytes
  kMismatch,  // the terminal's two answers differ
  kFailed,    // the input could not be read
};

constexpr size_t kLongestPassword = 4096;

// Reads the password from `fd`. A terminal is asked on `prompt_fd` ("Password for USER: ",
// then "Again: "), with echo off while it is typed (and back on however the host ends);
// anything else gives its first line (its line feed, and a CR before it, dropped).
PasswordRead ReadPassword(int fd, int prompt_fd, const std::string& user, std::string& password);

}  // namespace wyrhost
