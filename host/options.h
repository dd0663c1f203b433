// wyr_host's command line: one table of options (short and long names, the value's name,
// the default, the help text), read by the parser and by --help alike, so that an option is
// added by adding its row.
#pragma once

#include <string>
#include <vector>

namespace wyrhost {

// What the command line asks for.
struct HostOptions {
  int port = 8080;
  std::string folder = ".";
  bool folder_given = false;
  std::string upload_dir;  // empty: uploads off
  int time_limit_s = 0;    // 0: the server's own (60 s)
  int per_address = 0;     // 0: the server's own (256)
  std::vector<std::string> bind;   // --bind, in order; empty: every address
  std::string auth_file;           // --auth; empty: nobody is asked for a password
  bool auth_uploads_only = false;  // --auth-uploads-only: only uploads need one
  std::string hash_password_user;  // --hash-password: print this user's line and stop
  // HTTPS: a certificate and key from PEM files, or a certificate made for the run.
  std::string tls_cert;
  std::string tls_key;
  bool tls_self_signed = false;
  bool quiet = false;
  bool qr = false;
  bool help = false;
  bool version = false;
};

// Reads `argv[1..argc)`: options in any order before and after the folder, short ones
// alone or grouped (`-qp 9000`, `-p9000`), long ones with their value as the next word or
// after "=" (`--port=9000`); "--" ends the options. Returns "" or what is wrong, naming the
// argument as it was written ("-p 80x: not a number from 1 to 65535").
std::string ParseCommandLine(int argc, char** argv, HostOptions& options);

// The --help text: the usage line, a few words on what the host does, each option with its
// value and default, an example.
std::string HelpText();

// What follows an argument error: the usage line and where the options are explained.
std::string UsageHint();

}  // namespace wyrhost
