// Signed links: building and parsing a connect link against the plain Ed25519 operation on the
// same signed message, so the codec's own cost shows as a ratio within one run.

#include <benchmark/benchmark.h>

#include "pelvane/links/links.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Fixture {
  identity::DeviceIdentity identity = *identity::generate_identity_key();
  LinkNonce nonce{};
  std::vector<transport::SocketAddress> addresses;
  std::string link;
  std::string scheme_form;
  std::string escaped_form;
  Bytes message;  // what the link's signature covers
  identity::Signature signature{};

  Fixture() {
    nonce.fill(0x5c);
    for (std::uint8_t i = 1; i <= 8; ++i) {
      addresses.push_back(i % 2 ? transport::SocketAddress::v4({192, 168, 1, i}, 7000)
                                : *transport::SocketAddress::parse("[2001:db8::" + std::to_string(i) + "]:7000"));
    }
    link = *build_connect_link(identity, nonce, addresses, kNow, kNow + 300);
    const std::string rest = link.substr(link.find('#') + 1);
    scheme_form = std::string(kConnectLinkPrefix) + rest;
    escaped_form = link.substr(0, link.find('#') + 1);
    for (unsigned char c : rest) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      escaped_form += '%';
      escaped_form += kDigits[c >> 4];
      escaped_form += kDigits[c & 15];
    }
    message = signed_link_message(kConnectLinkContext, scheme_form.substr(0, scheme_form.rfind('/')));
    signature = identity::sign_with_identity(identity, message);
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

// The plain operation under parse: one Ed25519 verification of the signed message.
void BM_PlainVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(identity::verify_ed25519(f.identity.public_key(), f.message, f.signature));
}
BENCHMARK(BM_PlainVerify);

void BM_ParseHttpsForm(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(parse_connect_link(f.link, kNow));
}
BENCHMARK(BM_ParseHttpsForm);

void BM_ParseSchemeForm(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(parse_connect_link(f.scheme_form, kNow));
}
BENCHMARK(BM_ParseSchemeForm);

void BM_ParseFullyEscaped(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(parse_connect_link(f.escaped_form, kNow));
}
BENCHMARK(BM_ParseFullyEscaped);

// A forged link fails only at the signature: the full parse cost of a hostile text.
void BM_ParseTampered(benchmark::State& state) {
  const auto& f = fixture();
  std::string forged = f.scheme_form;
  forged[forged.rfind('/') - 1] ^= 1;  // a digit of the last port
  for (auto _ : state) benchmark::DoNotOptimize(parse_connect_link(forged, kNow));
}
BENCHMARK(BM_ParseTampered);

// The plain operation under build: one Ed25519 signature of the message.
void BM_PlainSign(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(identity::sign_with_identity(f.identity, f.message));
}
BENCHMARK(BM_PlainSign);

void BM_BuildConnectLink(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(build_connect_link(f.identity, f.nonce, f.addresses, kNow, kNow + 300));
}
BENCHMARK(BM_BuildConnectLink);

}  // namespace
