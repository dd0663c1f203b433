// The password of --hash-password, from a terminal or a line of input.
#include "host/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wyrhost {

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
int g_terminal = -1;
termios g_saved{};

void RestoreAndReraise(int signal_number) {
  if (g_terminal >= 0) tcsetattr(g_terminal, TCSAFLUSH, &g_saved);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line of `fd`, a byte at a time so nothing after it is taken from the input.
PasswordRead ReadLine(int fd, std::string& line) {
  Wipe(line);
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PasswordRead::kFailed;
    if (n == 0 || c == '\n') break;
    if (line.size() >= kLongestPassword) {
      Wipe(line);
      return PasswordRead::kTooLong;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() ? PasswordRead::kEmpty : PasswordRead::kRead;
}

// Asks on the terminal with echo off; the line feed the user typed is not echoed either.
PasswordRead AskTerminal(int fd, int prompt_fd, const std::string& prompt, std::string& line) {
  termios quiet{};
  if (tcgetattr(fd, &g_saved) != 0) return PasswordRead::kFailed;
  quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  struct sigaction restore {};
  restore.sa_handler = RestoreAndReraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction before[4];
  const int signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  g_terminal = fd;
  for (int i = 0; i < 4; ++i) sigaction(signals[i], &restore, &before[i]);
  // Echo goes off before the prompt shows: a password typed as soon as the prompt is there
  // (by a quick hand or a script) is never echoed.
  PasswordRead read = PasswordRead::kFailed;
  if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0) {
    Write(prompt_fd, prompt);
    read = ReadLine(fd, line);
    tcsetattr(fd, TCSAFLUSH, &g_saved);
  }
  g_terminal = -1;
  for (int i = 0; i < 4; ++i) sigaction(signals[i], &before[i], nullptr);
  return read;
}

}  // namespace

PasswordRead ReadPassword(int fd, int prompt_fd, const std::string& user, std::string& password) {
  if (isatty(fd) != 1) return ReadLine(fd, password);
  PasswordRead read = AskTerminal(fd, prompt_fd, "Password for " + user + ": ", password);
  if (read != PasswordRead::kRead) return read;
  std::string again;
  read = AskTerminal(fd, prompt_fd, "Again: ", again);
  const bool same = read == PasswordRead::kRead && again == password;
  Wipe(again);
  if (read == PasswordRead::kRead && !same) read = PasswordRead::kMismatch;
  if (read != PasswordRead::kRead) Wipe(password);
  return read;
}

}  // namespace wyrhost
