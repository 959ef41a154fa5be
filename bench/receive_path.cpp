// The viewer's video receive path: one 1024-byte fragment per datagram through open_video and
// the FrameAssembler, against bare ChaCha20-Poly1305 opens of datagrams of the same size.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "protocol/assemble.hpp"
#include "protocol/session.hpp"

namespace {

using namespace kestrum::protocol;

constexpr std::uint16_t kFragmentsPerFrame = 16;
constexpr std::uint32_t kFrames = 512;

ChannelKeys bench_keys() {
    ChannelKeys keys;
    keys.control.fill(0x01);
    keys.video.fill(0x02);
    keys.cursor.fill(0x03);
    return keys;
}

// Every datagram of kFrames frames, in sending order. The replay window refuses repeats, so a
// run walks through them once per fresh receiver.
const std::vector<Bytes>& datagrams() {
    static const std::vector<Bytes> all = [] {
        Session host = make_session(bench_keys(), SessionRole::Host, PublicKey{});
        std::vector<Bytes> out;
        out.reserve(std::size_t{kFrames} * kFragmentsPerFrame);
        for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
            for (std::uint16_t index = 0; index < kFragmentsPerFrame; ++index) {
                VideoFragment fragment{.frame_id = frame,
                                       .index = index,
                                       .count = kFragmentsPerFrame,
                                       .key = index == 0,
                                       .stamp = frame,
                                       .data = Bytes(kMaxFragmentData, 0xA5)};
                out.push_back(seal_video(host.video_sender, fragment).value());
            }
        }
        return out;
    }();
    return all;
}

void BM_OpenVideoAndAssemble(benchmark::State& state) {
    const auto& all = datagrams();
    Session viewer = make_session(bench_keys(), SessionRole::Viewer, PublicKey{});
    FrameAssembler assembler;
    std::size_t next = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        if (next == all.size()) {
            viewer.video = VideoReceiver(bench_keys().video);
            assembler = FrameAssembler{};
            next = 0;
        }
        auto fragment = open_video(viewer.video, all[next++]);
        if (!fragment) {
            state.SkipWithError("open_video refused a genuine datagram");
            break;
        }
        auto outcome = assembler.push(std::move(*fragment));
        if (outcome && outcome->status == AssemblyStatus::Complete) {
            ++frames;
            benchmark::DoNotOptimize(outcome->frame->data.data());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFragmentData});
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_OpenVideoAndAssemble);

// The limit: decrypting the same ciphertexts into a reused buffer, nothing else.
void BM_BareAeadOpen(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium unavailable");
        return;
    }
    const auto& all = datagrams();
    const crypto::AeadKey key = bench_keys().video;
    std::vector<unsigned char> plain(all.front().size());
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == all.size()) {
            next = 0;
        }
        const Bytes& datagram = all[next++];
        const auto nonce = video_nonce(static_cast<std::uint32_t>((next - 1) / kFragmentsPerFrame),
                                       static_cast<std::uint16_t>((next - 1) % kFragmentsPerFrame));
        unsigned long long plain_size = 0;
        const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
            plain.data(), &plain_size, nullptr, datagram.data() + kVideoHeaderSize,
            datagram.size() - kVideoHeaderSize, nullptr, 0, nonce.data(), key.data());
        if (rc != 0) {
            state.SkipWithError("a genuine datagram did not authenticate");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFragmentData});
}
BENCHMARK(BM_BareAeadOpen);

}  // namespace

BENCHMARK_MAIN();
