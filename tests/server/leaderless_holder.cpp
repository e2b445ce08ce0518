// Holds the server port like a dying multi-threaded server: on SIGTERM its
// main thread ends at once, and another thread keeps the listening socket
// open for half a second more before it ends the process. In between, lsof
// lists no process for the port, yet the port still accepts connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* hold_then_exit(void*) {
  ::usleep(500 * 1000);
  ::_exit(0);
}

}  // namespace

int main() {
  // SIGTERM stays blocked and is taken by sigwait, so one that comes before
  // the wait is not lost.
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47291);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 8) != 0) {
    std::perror("listen");
    return 2;
  }
  std::puts("holding");
  std::fflush(stdout);
  int sig = 0;
  ::sigwait(&term, &sig);

  pthread_t tail;
  ::pthread_create(&tail, nullptr, hold_then_exit, nullptr);
  ::pthread_exit(nullptr);
}
