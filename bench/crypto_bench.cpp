// One AES-128-GCM seal and one open per packet, beside the machine's own ceiling: the plain EVP
// loop of `openssl speed -aead -evp aes-128-gcm` (set the IV, update, final, tag) on the same
// library, measured in the same run.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/log.h"

namespace {

constexpr int kRing = 1024; // distinct nonces, cycled through
// Shared by our functions and the plain EVP loops. Both open benchmarks read the packets that
// SealedPackets made with it, so a different key in one of them would make every tag check fail.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The first 4 bytes stay zero and the counter fills the other 8 in the machine's byte order. On a
// little-endian machine counter 258 gives bytes 4 and 5 the values 2 and 1. Different counters
// always give different nonces.
void SetNonce(uint8_t nonce[12], uint64_t counter) {
    memset(nonce, 0, 12);
    memcpy(nonce + 4, &counter, sizeof counter);
}

// Packets sealed in advance, one per nonce, for the open benchmarks.
struct Sealed {
    // Entry i here and in tags belong together and open only with the nonce of counter i.
    std::vector<std::vector<uint8_t>> cipher;
    std::vector<std::array<uint8_t, 16>> tags;
};

// Seals the ring once per packet size and keeps it for the life of the process. The library may
// call a benchmark function several times to settle on an iteration count, and only the first call
// pays. The returned reference stays valid because a std::map does not move its elements when
// others are added.
const Sealed &SealedPackets(size_t size) {
    static std::map<size_t, Sealed> cache;
    Sealed &s = cache[size];
    // A filled cipher list marks a size that is already done.
    if (!s.cipher.empty()) return s;
    ZVK_AESGCM *ctx = ZVK_AESGCMCreate(kKey);
    std::vector<uint8_t> plain(size, 0xa5);
    // GCM ciphertext is as long as its plaintext and the tag is kept apart, so the buffers need no
    // extra room.
    s.cipher.assign(kRing, std::vector<uint8_t>(size));
    s.tags.resize(kRing);
    for (int i = 0; i < kRing; i++) {
        uint8_t nonce[12];
        SetNonce(nonce, i);
        ZVK_AESGCMEncrypt(ctx, nonce, plain.data(), static_cast<uint32_t>(size), s.tags[i].data(),
                          s.cipher[i].data());
    }
    ZVK_AESGCMDestroy(&ctx);
    return s;
}

// Context and buffers are made before the loop, so the time per iteration is the nonce and one
// seal. The packet size comes from the Arg of the registration.
void BM_AESGCMSeal(benchmark::State &state) {
    auto size = static_cast<uint32_t>(state.range(0));
    ZVK_AESGCM *ctx = ZVK_AESGCMCreate(kKey);
    if (ctx == nullptr) {
        state.SkipWithError("ZVK_AESGCMCreate failed");
        return;
    }
    std::vector<uint8_t> plain(size, 0xa5), cipher(size);
    uint8_t tag[16], nonce[12];
    uint64_t counter = 0;
    for (auto _ : state) {
        // The counter is never wrapped here, so each seal within a run has a nonce of its own.
        SetNonce(nonce, counter++);
        // A run marked as failed is left out of the table by ReportRuns.
        if (!ZVK_AESGCMEncrypt(ctx, nonce, plain.data(), size, tag, cipher.data()))
            state.SkipWithError("seal failed");
        // Makes the compiler treat the tag as used, so the work that produces it cannot be
        // dropped.
        benchmark::DoNotOptimize(tag);
    }
    // Widened before multiplying, because 10 million packets of 1200 bytes are already 12 billion
    // bytes, more than 32 bits hold.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    ZVK_AESGCMDestroy(&ctx);
}

void BM_AESGCMOpen(benchmark::State &state) {
    auto size = static_cast<uint32_t>(state.range(0));
    const Sealed &sealed = SealedPackets(size);
    ZVK_AESGCM *ctx = ZVK_AESGCMCreate(kKey);
    if (ctx == nullptr) {
        state.SkipWithError("ZVK_AESGCMCreate failed");
        return;
    }
    std::vector<uint8_t> plain(size);
    uint8_t nonce[12];
    uint64_t counter = 0;
    for (auto _ : state) {
        // The index picks the packet and also its nonce, so the two cannot drift apart. After
        // packet 1023 the counter value 1024 wraps to packet 0.
        int i = static_cast<int>(counter++ % kRing);
        SetNonce(nonce, i);
        if (!ZVK_AESGCMDecrypt(ctx, nonce, sealed.cipher[i].data(), size, sealed.tags[i].data(),
                               plain.data()))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    ZVK_AESGCMDestroy(&ctx);
}

void BM_CeilingSeal(benchmark::State &state) {
    int size = static_cast<int>(state.range(0));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once, outside the timed loop. Each packet then passes null for both,
    // which keeps the prepared key and changes only the IV. The nonce's 12 bytes are the default
    // IV length for GCM.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
    std::vector<uint8_t> plain(size, 0xa5), cipher(size);
    uint8_t tag[16], nonce[12];
    uint64_t counter = 0;
    int len = 0;
    for (auto _ : state) {
        SetNonce(nonce, counter++);
        // The tag exists only after the final step, so it is read last. The final step adds no
        // bytes in GCM, and len being overwritten there does no harm.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), size) != 1 ||
            EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            state.SkipWithError("EVP seal failed");
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_CeilingOpen(benchmark::State &state) {
    int size = static_cast<int>(state.range(0));
    const Sealed &sealed = SealedPackets(size);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
    std::vector<uint8_t> plain(size);
    uint8_t nonce[12];
    uint64_t counter = 0;
    int len = 0;
    for (auto _ : state) {
        int i = static_cast<int>(counter++ % kRing);
        SetNonce(nonce, i);
        // Unlike in sealing, the tag goes in before the final step, because that step compares it
        // and fails on a mismatch.
        if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.cipher[i].data(), size) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<uint8_t *>(sealed.tags[i].data())) != 1 ||
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1)
            state.SkipWithError("EVP open failed");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    EVP_CIPHER_CTX_free(ctx);
}

// Each of ours right beside its ceiling, so both see the same machine state.
BENCHMARK(BM_AESGCMSeal)->Arg(1200);
// Benchmarks run in the order they are registered. The Arg becomes part of the name, as in
// BM_CeilingSeal/1200, and PrintTable looks the results up by exactly that.
BENCHMARK(BM_CeilingSeal)->Arg(1200);
BENCHMARK(BM_AESGCMSeal)->Arg(23);
BENCHMARK(BM_CeilingSeal)->Arg(23);
BENCHMARK(BM_AESGCMOpen)->Arg(1200);
BENCHMARK(BM_CeilingOpen)->Arg(1200);
BENCHMARK(BM_AESGCMOpen)->Arg(23);
BENCHMARK(BM_CeilingOpen)->Arg(23);

// Keeps the best time per packet of every benchmark (over repetitions) for the table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        // The base class still prints its usual console lines; this class only collects besides.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With repetitions the library also reports aggregates such as mean and median, which
            // are not runs and must not enter the minimum. The check for 0 iterations protects the
            // division below.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            // The accumulated time is in seconds over all iterations: 0.5 s for 1,000,000
            // iterations is 500 ns per packet.
            double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            std::string name = run.benchmark_name();
            auto it = best_.find(name);
            // The smallest time is kept because other load on the machine makes a run slower,
            // hardly ever faster.
            if (it == best_.end() || ns < it->second) best_[name] = ns;
        }
    }
    void PrintTable() const {
        printf("\nAES-128-GCM per packet (best ns; ratio = ceiling time / our time, target >= "
               "0.80)\n");
        printf("%-14s %12s %12s %8s\n", "packet", "ours ns", "ceiling ns", "ratio");
        const char *kinds[][2] = {{"Seal", "seal"}, {"Open", "open"}};
        for (auto &kind : kinds)
            for (int size : {1200, 23}) {
                // The names are rebuilt by hand, so a renamed benchmark, or an option that adds a
                // suffix to its name, makes the lookup miss.
                std::string ours = std::string("BM_AESGCM") + kind[0] + "/" + std::to_string(size);
                std::string ceiling =
                    std::string("BM_Ceiling") + kind[0] + "/" + std::to_string(size);
                auto a = best_.find(ours), b = best_.find(ceiling);
                // A pair with one half absent, as after a filter on the command line or a failed
                // run, gets no row.
                if (a == best_.end() || b == best_.end()) continue;
                char label[32];
                snprintf(label, sizeof label, "%s %d B", kind[1], size);
                // Ceiling over ours, so higher is better: 400 ns against our 500 ns gives 0.80,
                // just on the target.
                printf("%-14s %12.1f %12.1f %8.2f\n", label, a->second, b->second,
                       b->second / a->second);
            }
    }

  private:
    std::map<std::string, double> best_;
};

} // namespace

int main(int argc, char **argv) {
    // Takes the library's own flags out of argv, so whatever is left for the next check is a
    // mistake and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which fills the reporter's map through ReportRuns.
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
