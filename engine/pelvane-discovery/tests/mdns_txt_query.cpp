// Test helper: asks the link's mDNS responders for one name's TXT record (a one-shot query
// from an ordinary port, answered by unicast) and prints its strings in wire order, one per
// line. Usage: pelvane-mdns-txt-query LOCAL_IPV4 FULL_NAME. Exit 1 without an answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds a DNS question: a 12-byte header with the id, zero flags and a question count of 1, then
// the name as length-prefixed labels. For example, ab.local becomes 2 a b 5 l o c a l, closed by
// the zero byte added at the end.
std::vector<std::uint8_t> query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {std::uint8_t(id >> 8), std::uint8_t(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // Skips empty labels, such as the one after a trailing dot. A zero length written here would
    // end the name too early.
    if (dot > start) {
      q.push_back(std::uint8_t(dot - start));
      q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    }
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 16, 0, 1});  // root, type TXT, class IN
  return q;
}

// Skips a possibly compressed name; false when it runs past the end.
bool skip_name(const std::vector<std::uint8_t>& m, std::size_t& at) {
  while (at < m.size()) {
    const std::uint8_t length = m[at];
    // Both top bits set mark a compression pointer, which takes two bytes and always ends the
    // name, so the target need not be followed.
    if ((length & 0xC0) == 0xC0) {
      at += 2;
      return at <= m.size();
    }
    at += 1 + length;
    if (length == 0) return true;
  }
  return false;
}

bool print_txt(const std::vector<std::uint8_t>& m, std::uint16_t id) {
  // Rejects datagrams too short for a header and answers to some other query.
  if (m.size() < 12 || ((m[0] << 8) | m[1]) != id) return false;
  const unsigned questions = (m[4] << 8) | m[5];
  const unsigned answers = (m[6] << 8) | m[7];
  std::size_t at = 12;
  for (unsigned i = 0; i < questions; ++i) {
    if (!skip_name(m, at)) return false;
    // Steps over the question's type and class, two bytes each.
    at += 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    // Ten fixed bytes follow the name: type, class, a four-byte TTL and the data length, which is
    // why the length is read at offset 8.
    if (!skip_name(m, at) || at + 10 > m.size()) return false;
    const unsigned type = (m[at] << 8) | m[at + 1];
    const std::size_t length = (m[at + 8] << 8) | m[at + 9];
    at += 10;
    if (at + length > m.size()) return false;
    if (type == 16) {
      for (std::size_t p = at; p < at + length;) {
        const std::size_t piece = m[p];
        std::printf("%.*s\n", int(piece), reinterpret_cast<const char*>(&m[p + 1]));
        p += 1 + piece;
      }
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOCAL_IPV4 FULL_NAME\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr local{};
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &local) != 1) return 2;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  // The low 16 bits of the process id tag this query.
  const std::uint16_t id = std::uint16_t(::getpid());
  const auto packet = query(argv[2], id);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd ready{fd, POLLIN, 0};
    // Waits up to a second for each datagram. One that does not match keeps the wait going without
    // a resend; silence leads to the next of five attempts.
    while (::poll(&ready, 1, 1000) == 1) {
      std::vector<std::uint8_t> answer(9000);
      const auto got = ::recv(fd, answer.data(), answer.size(), 0);
      if (got <= 0) break;
      answer.resize(std::size_t(got));
      if (print_txt(answer, id)) return 0;
    }
  }
  return 1;
}
