// wyr_host's options: the table, the parser that walks it and the --help text made from it.
#include "host/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/qr_code.h"
#include "platform/tls.h"

namespace wyrhost {

namespace {

// A switch sets its flag; an option with a value hands it to its take function.
struct Option {
  char short_name;        // '\0': a long name only
  const char* long_name;  // without "--"
  const char* value;      // the value's name in --help; nullptr for a switch
  const char* needs;      // what a missing value should have been ("a folder")
  const char* help;       // one or two sentences, wrapped by --help
  const char* fallback;   // what holds without the option, for --help; nullptr: nothing to say
  bool HostOptions::*flag;  // a switch's field
  // Takes `value` into `options`; "" or why it cannot.
  std::string (*take)(const char* value, HostOptions& options);
};

std::string TakePort(const char* value, HostOptions& options) {
  char* end = nullptr;
  errno = 0;
  const long port = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || port < 1 || port > 65535) return "not a number from 1 to 65535";
  options.port = static_cast<int>(port);
  return "";
}

// A whole number from 1 to `most`, into `field`.
std::string TakeCount(const char* value, long most, int& field) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || n < 1 || n > most) {
    return "not a number from 1 to " + std::to_string(most);
  }
  field = static_cast<int>(n);
  return "";
}

std::string TakeTimeLimit(const char* value, HostOptions& options) {
  return TakeCount(value, 24 * 60 * 60, options.time_limit_s);
}

std::string TakePerAddress(const char* value, HostOptions& options) {
  return TakeCount(value, 1000000, options.per_address);
}

std::string TakeUploadDir(const char* value, HostOptions& options) {
  options.upload_dir = value;
  return "";
}

std::string TakeBind(const char* value, HostOptions& options) {
  options.bind.emplace_back(value);
  return "";
}

std::string TakeAuth(const char* value, HostOptions& options) {
  options.auth_file = value;
  return "";
}

std::string TakeHashPassword(const char* value, HostOptions& options) {
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c == ':') return "a user name cannot hold \":\"";
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return "a user name cannot hold a control character";
  }
  options.hash_password_user = value;
  return "";
}

std::string TakeTlsCert(const char* value, HostOptions& options) {
  options.tls_cert = value;
  return "";
}

std::string TakeTlsKey(const char* value, HostOptions& options) {
  options.tls_key = value;
  return "";
}

const Option kOptions[] = {
    {'p', "port", "PORT", "a number from 1 to 65535", "listen on TCP port PORT", "8080", nullptr, TakePort},
    {'u', "upload-dir", "DIR", "a folder",
     "accept uploads into DIR, made when missing; a relative DIR is taken inside FOLDER", "no uploads", nullptr,
     TakeUploadDir},
    {'\0', "time-limit", "SECONDS", "a number of seconds",
     "close a connection that sends nothing of its request, or takes nothing of its answer, for SECONDS; an "
     "upload it was sending leaves nothing",
     "60", nullptr, TakeTimeLimit},
    {'\0', "per-address", "N", "a number",
     "answer at most N connections from one address (IPv6: one /64) at once, uploads included; one more is "
     "closed at once",
     "256", nullptr, TakePerAddress},
    // Who may come in.
    {'\0', "bind", "ADDRESS", "an address or a host name",
     "listen on ADDRESS only: an IPv4 or IPv6 address, or a host name for each of its addresses (localhost: "
     "this machine alone); repeat it for more",
     "every address", nullptr, TakeBind},
    {'\0', "auth", "FILE", "a password file",
     "ask every request for the password of a user of FILE, whose lines are user:hash, user:hash:read or "
     "user:hash:upload (made with --hash-password); read again when it changes",
     "no password", nullptr, TakeAuth},
    {'\0', "auth-uploads-only", nullptr, nullptr, "with --auth: anyone may read, only uploads need a password",
     nullptr, &HostOptions::auth_uploads_only, nullptr},
    {'\0', "hash-password", "USER", "a user name",
     "read a password (without echo from a terminal, else a line of standard input) and print USER's line for "
     "FILE",
     nullptr, nullptr, TakeHashPassword},
    {'\0', "tls-cert", "FILE", "a file",
     "serve HTTPS instead of HTTP with the certificate in FILE (PEM; intermediates after it), with --tls-key",
     nullptr, nullptr, TakeTlsCert},
    {'\0', "tls-key", "FILE", "a file", "the certificate's private key (PEM, unencrypted)", nullptr, nullptr,
     TakeTlsKey},
    {'\0', "tls-self-signed", nullptr, nullptr,
     "serve HTTPS with a certificate made at start for this machine's names and addresses, kept in memory; browsers "
     "warn, so check the fingerprint printed at start",
     nullptr, &HostOptions::tls_self_signed, nullptr},
    {'q', "quiet", nullptr, nullptr, "no access log on standard output", nullptr, &HostOptions::quiet, nullptr},
    {'\0', "qr", nullptr, nullptr, "show the first address as a QR code too, for phones", nullptr, &HostOptions::qr,
     nullptr},
    {'h', "help", nullptr, nullptr, "show this help", nullptr, &HostOptions::help, nullptr},
    {'\0', "version", nullptr, nullptr, "show the version", nullptr, &HostOptions::version, nullptr},
};

const Option* FindShort(char name) {
  for (const Option& option : kOptions) {
    if (option.short_name != '\0' && option.short_name == name) return &option;
  }
  return nullptr;
}

const Option* FindLong(std::string_view name) {
  for (const Option& option : kOptions) {
    if (name == option.long_name) return &option;
  }
  return nullptr;
}

// `written` is the option as the user spelled it; `joiner` what stood between it and its
// value: " " (the next word), "=" or "" (the rest of a short group). An empty value is none.
std::string Take(const Option& option, const std::string& written, const char* value, const char* joiner,
                 HostOptions& options) {
  if (option.value == nullptr) {
    if (value != nullptr) return written + " takes no value";
    options.*option.flag = true;
    return "";
  }
  if (value == nullptr || *value == '\0') return written + " needs " + option.needs;
  const std::string reason = option.take(value, options);
  return reason.empty() ? "" : written + joiner + value + ": " + reason;
}

constexpr size_t kHelpWidth = 79;

// `text` in lines of at most `width` characters after `indent` spaces (the first line's
// indent is the caller's), broken at spaces.
std::string Wrap(const std::string& text, size_t indent, size_t width) {
  std::string out;
  size_t line = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const size_t word = end - start;
    if (line > 0 && line + 1 + word > width) {
      out += "\n" + std::string(indent, ' ');
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out.append(text, start, word);
    line += word;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string ParseCommandLine(int argc, char** argv, HostOptions& options) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next_word = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg.rfind("--", 0) == 0) {
      const size_t equals = arg.find('=');
      const std::string written = arg.substr(0, equals);
      const Option* option = FindLong(std::string_view(written).substr(2));
      if (option == nullptr) return written + ": unknown option";
      const char* value = nullptr;
      if (equals != std::string::npos) {
        value = argv[i] + equals + 1;
      } else if (option->value != nullptr) {
        value = next_word();
      }
      std::string error = Take(*option, written, value, equals != std::string::npos ? "=" : " ", options);
      if (!error.empty()) return error;
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      // A group of short options; the first that takes a value takes the rest of the word,
      // or the next word.
      for (size_t k = 1; k < arg.size(); ++k) {
        const std::string written = std::string("-") + arg[k];
        const Option* option = FindShort(arg[k]);
        if (option == nullptr) return written + ": unknown option";
        const bool attached = option->value != nullptr && k + 1 < arg.size();
        const char* value = option->value == nullptr ? nullptr : attached ? argv[i] + k + 1 : next_word();
        std::string error = Take(*option, written, value, attached ? "" : " ", options);
        if (!error.empty()) return error;
        if (option->value != nullptr) break;
      }
    } else if (!options.folder_given) {
      options.folder = arg;
      options.folder_given = true;
    } else {
      return arg + ": one folder only (" + options.folder + " is shared already)";
    }
  }
  return "";
}

std::string HelpText() {
  std::string text =
      "Usage: wyr_host [OPTION]... [FOLDER]\n"
      "Shares FOLDER (default: the current folder) over HTTP with every device that can\n"
      "reach this machine: a page for each folder, each file to download. Names that\n"
      "start with \".\" are neither listed nor served.\n"
      "\n";
  // The first column fits the longest "-p, --port=PORT" of the table.
  std::vector<std::string> names;
  size_t column = 0;
  for (const Option& option : kOptions) {
    std::string name = option.short_name != '\0' ? std::string("  -") + option.short_name + ", " : "      ";
    name += std::string("--") + option.long_name;
    if (option.value != nullptr) name += std::string("=") + option.value;
    column = std::max(column, name.size() + 2);
    names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const Option& option = kOptions[i];
    std::string help = option.help;
    if (option.fallback != nullptr) help += std::string(" (default: ") + option.fallback + ")";
    if (std::string_view(option.long_name) == "qr" && !QrCodeBuiltIn()) help += " (not built into this wyr_host)";
    if (std::string_view(option.long_name).starts_with("tls-") && !platform::TlsBuiltIn()) {
      help += " (not built into this wyr_host)";
    }
    text += names[i] + std::string(column - names[i].size(), ' ') + Wrap(help, column, kHelpWidth - column) + "\n";
  }
  text +=
      "\n"
      "Example: wyr_host -p 9000 -u incoming ~/share\n"
      "  shares ~/share on port 9000; what visitors upload lands in ~/share/incoming.\n"
      "\n"
      "Example: wyr_host --hash-password ann >> users; wyr_host --auth users ~/share\n"
      "  asks for ann's password (twice), then shares ~/share with ann alone.\n"
      "\n"
      "Each request is logged on standard output; uploads, warnings and errors go to\n"
      "standard error. Anyone who can reach the port can read everything in FOLDER, and\n"
      "with -u write into DIR, unless --auth asks for a password; without --tls-cert or\n"
      "--tls-self-signed, passwords and files cross the network unencrypted. Stop with\n"
      "Ctrl-C (or SIGTERM, SIGHUP).\n";
  return text;
}

std::string UsageHint() {
  return "Usage: wyr_host [OPTION]... [FOLDER]\n"
         "Try 'wyr_host --help' for the options.\n";
}

}  // namespace wyrhost
