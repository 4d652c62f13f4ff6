// Sealing a 64 KiB request body for the update service against the plain operation on the same
// bytes: EVP AES-256-CBC with the keys at hand, then HMAC-SHA-256 (the seal also derives both
// keys and allocates its buffers per call); and verifying a package's SHA-256 against
// sha256sum of the same file.
//   build/bench/pelvane-bench-updates --benchmark_min_time=1

#include <pelvane/ui/crypto/service_cipher.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QString>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../ui/core/updates/src/controller_ops.hpp"

namespace {

namespace crypto = pelvane::ui::crypto;

// Measures two operations of the update code, each against a plain counterpart on the same input.
// The sealing pair shares this repeating a-to-z text, and the package pair shares one file that is
// written on first use. Texts, keys, buffers and the package are prepared before the timed loops,
// so the loops hold just the operation itself. Both sides of a pair report the same number of
// bytes per iteration, which makes their rates comparable.
std::string body() {
    std::string text(65536, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

void BM_Seal64KiB(benchmark::State& state) {
    const std::string plaintext = body();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(plaintext));
    // Counts the plaintext alone, without padding or tag, as the baseline does.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plaintext.size()));
}
BENCHMARK(BM_Seal64KiB);

// The keys, the cipher context and the output buffer are made once and reused, which leaves
// encryption and HMAC as the timed work.
void BM_PlainCbcHmac64KiB(benchmark::State& state) {
    const std::string plaintext = body();
    const auto enc = crypto::encryption_key();
    const auto mac = crypto::authentication_key();
    unsigned char iv[16] = {1, 2, 3};
    // Room for the text, up to one block of padding and the tag. As 65,536 is a multiple of 16,
    // the padding is a full block: n is 65,536, f is 16, the tag starts at 65,552 and ends at
    // 65,584, the buffer's exact size.
    std::vector<unsigned char> out(plaintext.size() + 16 + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        int f = 0;
        // Needed in each iteration, since a finished context must be initialized again before it
        // can encrypt more.
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, enc.data(), iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
        unsigned int tag = 0;
        // Runs over the finished ciphertext, so it must follow the final block; the tag goes right
        // behind it.
        HMAC(EVP_sha256(), mac.data(), 32, out.data(), static_cast<size_t>(n + f), out.data() + n + f, &tag);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plaintext.size()));
}
BENCHMARK(BM_PlainCbcHmac64KiB);

// A 256 MiB package in the temporary folder, made once.
const std::filesystem::path& package() {
    // The stream is closed when the lambda returns, so callers see the complete file. A file left
    // from an earlier run is truncated and written again.
    static const std::filesystem::path path = [] {
        const auto file = std::filesystem::temp_directory_path() / "pelvane-bench-updates-package.zip";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
        for (int i = 0; i < 256; ++i) {
            // The numbers 0 to 255 fit in one byte, so no two of the 256 chunks are alike.
            chunk[0] = static_cast<char>(i);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return file;
    }();
    return path;
}

void BM_VerifyPackage256MiB(benchmark::State& state) {
    const auto& path = package();
    // The file's real size is passed to the check, while the expected digest "0" is one that no
    // SHA-256 in hex can equal; the outcome is not read.
    const qint64 size = static_cast<qint64>(std::filesystem::file_size(path));
    for (auto _ : state)
        benchmark::DoNotOptimize(pelvane::ui::updates::install::verifyPackage(QString::fromStdString(path.string()), size,
                                                                                 QStringLiteral("0")));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_VerifyPackage256MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256sum256MiB(benchmark::State& state) {
    const auto& path = package();
    // The quotes keep a temporary path with spaces in one piece, and the printed digest is
    // discarded.
    const std::string command = "sha256sum '" + path.string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond);

}  // namespace
