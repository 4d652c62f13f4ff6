// Ed25519 signing and verification of the 128-byte authentication transcript, the whole
// proof check, and BLAKE3 over 4 MiB chunks.

#include <benchmark/benchmark.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/proof.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::identity;

// Measures signing, verifying, a full proof exchange and hashing, each with inputs prepared before
// the loop. One identity key is generated on first use and shared by the three signature
// benchmarks, so key generation is never timed. The transcript is built from constant bytes, which
// keeps the signed message the same in every run.
const DeviceIdentity& bench_identity() {
  static const DeviceIdentity identity = *generate_identity_key();
  return identity;
}

AuthTranscript bench_transcript() {
  SessionId session{};
  // Each field gets its own fill byte, 1 to 4, so no two parts of the transcript are alike.
  session.fill(1);
  Nonce a{};
  a.fill(2);
  Nonce b{};
  b.fill(3);
  Digest digest{};
  digest.fill(4);
  return auth_transcript(session, a, b, digest);
}

void BM_Ed25519Sign(benchmark::State& state) {
  const auto& identity = bench_identity();
  const AuthTranscript transcript = bench_transcript();
  for (auto _ : state) benchmark::DoNotOptimize(sign_with_identity(identity, transcript));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto& identity = bench_identity();
  const AuthTranscript transcript = bench_transcript();
  // The signature is made once, over the same transcript that the loop checks, so only
  // verification is timed.
  const Signature signature = sign_with_identity(identity, transcript);
  for (auto _ : state) benchmark::DoNotOptimize(verify_ed25519(identity.public_key(), transcript, signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// build_auth_proof plus verify_auth_proof with a 254-byte stand-in certificate.
void BM_AuthProofRoundTrip(benchmark::State& state) {
  const auto& identity = bench_identity();
  const Bytes certificate(254, 0x5a);
  // The builder takes this digest while the verifier takes the certificate itself; computing it
  // here keeps this one hash out of the measured time.
  const Digest digest = certificate_digest(certificate);
  SessionId session{};
  Nonce own{};
  own.fill(7);
  Nonce peer{};
  peer.fill(9);
  for (auto _ : state) {
    auto proof = build_auth_proof(identity, session, own, peer, digest);
    // Session and nonces go in the same order as when the proof was built, since both sides must
    // describe the same exchange.
    benchmark::DoNotOptimize(verify_auth_proof(proof, identity.device_id(), session, own, peer, certificate));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthProofRoundTrip);

void BM_Blake3Chunk4MiB(benchmark::State& state) {
  // 4u << 20 is 4,194,304 bytes, allocated and filled once before the loop.
  const Bytes chunk(4u << 20, 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(blake3(chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_Blake3Chunk4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
