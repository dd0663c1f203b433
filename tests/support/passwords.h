// Test support: a password file of three users, one with each set of rights, their
// passwords, and the Authorization value a client sends for them. The hashes are SHA-512
// crypt, fast enough to check in every case of a table.
#pragma once

#include <string>
#include <string_view>

namespace wyrtest {

// ann may read and upload, rob only read, ula only upload.
inline constexpr char kPasswordFile[] =
    "# user:hash[:rights]\n"
    "ann:$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.\n"
    "\n"
    "rob:$6$S4nkW4h0y5d.z/M7$/FW2.RtMIB79R4i7.CCVmxf6N5Z/8mk4kPP5xFHP26G.TmFc4JQYUOQsFGJVOWkiYGo3kcDUsYt0tGhi1GnPL.:read\n"
    "ula:$6$YElJO3sOhXVhsyJj$CEXfluCgC.Dz/KJq01bYYzPcVMiLXCLlu9C1O91Qkh7ayYcvbrxDa84vDe0Xw18FJTq1PNSaQRW406AaHpGDk.:upload\n";
inline constexpr char kAnnPassword[] = "open sesame";
inline constexpr char kRobPassword[] = "read only";
inline constexpr char kUlaPassword[] = "up only";
// ann's line with another password ("new secret").
inline constexpr char kAnnNewLine[] =
    "ann:$6$vEGA26q0ACLfiLhF$MEzHFS9P9FCLtpgq9NHb5Iv.2HWwC3MWSfPHLrbSMa4o74E5LGtmzitYeMUXHEIrmUBAUTUXklRJ7UVA1kXv40\n";
inline constexpr char kAnnNewPassword[] = "new secret";

inline std::string Base64(std::string_view bytes) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kLetters[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The Authorization header's value for `user` and `password`.
inline std::string Basic(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

}  // namespace wyrtest
