// poll_host: a host with a poll() loop of its own. Besides the server it watches a signalfd
// for SIGINT and SIGTERM; the platform's message loop is one more descriptor in its set,
// pumped without waiting whenever it is readable, and the loop's next timer bounds the wait.
//
//   poll_host PORT FOLDER
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wyr/message_loop.h>
#include <wyr/wyr_api.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: poll_host PORT FOLDER\n");
    return 2;
  }
  wyr_server_params params{};
  params.port = atoi(argv[1]);
  char folder[PATH_MAX];
  if (realpath(argv[2], folder) == nullptr || strlen(folder) >= sizeof params.shared_folder) {
    fprintf(stderr, "poll_host: cannot share %s\n", argv[2]);
    return 1;
  }
  strcpy(params.shared_folder, folder);

  // Signals arrive as reads on a descriptor instead of through a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    perror("poll_host: signalfd");
    return 1;
  }

  platform::MessageLoop& loop = platform::MessageLoop::Current();
  WYR_ERR result = wyr_start_server(&params);
  if (result != WYR_OK) {
    fprintf(stderr, "poll_host: wyr_start_server failed with %d\n", static_cast<int>(result));
    return 1;
  }
  printf("serving %s on port %d\n", params.shared_folder, params.port);
  fflush(stdout);

  pollfd watched[2] = {{loop.Descriptor(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
  int caught = 0;
  while (caught == 0) {
    // -1 when no timer is set; 0 when the loop already has work queued.
    if (poll(watched, 2, loop.NextTimeout()) < 0) continue;  // EINTR
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == sizeof info) caught = static_cast<int>(info.ssi_signo);
    }
    // Readable descriptor or a timer come due: deliver it, without waiting.
    loop.Pump(0);
  }

  wyr_stop_server();
  close(signal_fd);
  printf("stopped by signal %d\n", caught);
  return 0;
}
