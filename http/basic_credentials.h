// HTTP Basic credentials as an Authorization header carries them ("Basic " and the base64 of
// user:password), and the comparison of secrets that takes as long whatever they hold. Pure
// steps, tested alone.
#pragma once

#include <string>
#include <string_view>

// The token of a Basic Authorization value: what follows the scheme (in any letter case) and
// its spaces, without trailing white space; empty when the value is not Basic credentials.
std::string_view BasicToken(std::string_view authorization);

// A user and password taken from a token. Both are wiped when it goes.
struct BasicCredentials {
  std::string user;
  std::string password;
  BasicCredentials() = default;
  ~BasicCredentials();
  BasicCredentials(const BasicCredentials&) = delete;
  BasicCredentials& operator=(const BasicCredentials&) = delete;
};

// Decodes `token` (base64, with or without its padding) into the user (up to the first ":")
// and the password (the rest, which may hold ":"). False when it is not base64, has no ":",
// or the user is empty.
bool DecodeBasicToken(std::string_view token, BasicCredentials& out);

// Whether `a` and `b` hold the same bytes, in a time that depends on their lengths only.
bool EqualInConstantTime(std::string_view a, std::string_view b);

// Overwrites `text` with zeros in a way the compiler keeps, then empties it.
void Wipe(std::string& text);
