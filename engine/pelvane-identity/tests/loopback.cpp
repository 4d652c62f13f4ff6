/*
 * Runs a TLS client and a TLS server against each other in one process and reports what each side
 * saw. The client runs on the calling thread and the server on a second one, and each side closes
 * its own end of the socket pair when done.
 */
#include "loopback.hpp"

#include <thread>

#include <csignal>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "pelvane/identity/tls.hpp"

namespace pelvane::identity::testing {

namespace {

void set_timeouts(int fd) {
  // Limits each blocking read or write to five seconds, so a stuck handshake fails instead of
  // hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

TlsSide run_side(SSL_CTX* ctx, int fd, bool server, const std::function<void(SSL*)>& tune) {
  TlsSide side;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!server) SSL_set_tlsext_host_name(ssl, std::string(kTlsServerName).c_str());
  if (tune) tune(ssl);
  side.handshake_ok = (server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1;
  if (side.handshake_ok) {
    side.version = SSL_version(ssl);
    side.peer_certificate = peer_certificate_der(ssl);
    const char mine = server ? 's' : 'c';
    char theirs = 0;
    // Both sides write before they read, so neither waits for the other to start.
    side.exchange_ok = SSL_write(ssl, &mine, 1) == 1 && SSL_read(ssl, &theirs, 1) == 1 &&
                       theirs == (server ? 'c' : 's');
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Closing tells the other side at once when this one gave up.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return side;
}

}  // namespace

TlsRun run_tls(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const std::function<void(SSL*)>& tune_client) {
  // A side that writes after its peer gave up must see EPIPE, not die of SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  set_timeouts(fds[0]);
  set_timeouts(fds[1]);
  TlsRun run;
  std::thread server([&] { run.server = run_side(server_ctx, fds[1], true, {}); });
  run.client = run_side(client_ctx, fds[0], false, tune_client);
  // The server thread fills run.server, so the result may only be returned after the join.
  server.join();
  return run;
}

}  // namespace pelvane::identity::testing
