// plain_host: the smallest host of the server module. It starts the server on a port and a
// folder, hands the thread to the platform's message loop, and stops when SIGINT or SIGTERM
// arrives.
//
//   plain_host PORT FOLDER
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wyr/message_loop.h>
#include <wyr/wyr_api.h>

namespace {

platform::MessageLoop* g_loop = nullptr;

// Quit() only writes to an eventfd, so it may be called from a signal handler.
void OnSignal(int) { g_loop->Quit(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plain_host PORT FOLDER\n");
    return 2;
  }
  wyr_server_params params{};
  params.port = atoi(argv[1]);
  // The server wants an absolute path without "." , ".." or a trailing "/".
  char folder[PATH_MAX];
  if (realpath(argv[2], folder) == nullptr || strlen(folder) >= sizeof params.shared_folder) {
    fprintf(stderr, "plain_host: cannot share %s\n", argv[2]);
    return 1;
  }
  strcpy(params.shared_folder, folder);

  // The loop belongs to this thread; make it before a signal handler can reach it.
  g_loop = &platform::MessageLoop::Current();
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  WYR_ERR result = wyr_start_server(&params);
  if (result != WYR_OK) {
    fprintf(stderr, "plain_host: wyr_start_server failed with %d\n", static_cast<int>(result));
    return 1;
  }
  printf("serving %s on port %d\n", params.shared_folder, params.port);
  fflush(stdout);

  g_loop->Run();  // every accept, read and write of the server happens in here
  wyr_stop_server();
  return 0;
}
