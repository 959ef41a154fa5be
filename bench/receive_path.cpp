// The viewer's video receive path: one 1024-byte fragment per datagram through open_video and
// the FrameAssembler, against bare ChaCha20-Poly1305 opens of datagrams of the same size; and the
// whole path from a loopback socket through the receiving task, the session's event queue and
// the session core to the access unit.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desk/viewer_session.hpp"
#include "link/relay_link.hpp"
#include "protocol/assemble.hpp"
#include "protocol/parity.hpp"
#include "protocol/session.hpp"
#include "viewer/pump.hpp"
#include "viewer/session_events.hpp"

namespace {

using namespace kestrum::protocol;
namespace desk = kestrum::desk;
namespace viewer = kestrum::viewer;

// The two constants give 16 * 512 = 8192 datagrams, so the swap to a fresh receiver comes once in
// 8192 iterations and hardly shows in the time per datagram.
constexpr std::uint16_t kFragmentsPerFrame = 16;
constexpr std::uint32_t kFrames = 512;

// Fixed keys let sessions built in different places open each other's datagrams. Each channel has
// its own fill byte, so using the wrong channel's key fails to authenticate instead of passing
// unnoticed.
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
    // Built once, on the first call, and shared by both benchmarks so that they open the same
    // ciphertexts. Callers fetch it before their timed loop, which keeps the sealing out of the
    // figures.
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

// One iteration is one datagram, so only every 16th completes a frame, and the time per item
// spreads that completion over the whole frame.
void BM_OpenVideoAndAssemble(benchmark::State& state) {
    const auto& all = datagrams();
    Session viewer = make_session(bench_keys(), SessionRole::Viewer, PublicKey{});
    FrameAssembler assembler;
    std::size_t next = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        // The receiver and the assembler are replaced together, because the frame numbers go back
        // to 0 as well as the datagrams.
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
        // The fragment is moved in, so its data is not copied for the call. An error here does not
        // stop the run; it shows as a "frames" counter below one sixteenth of the iterations.
        auto outcome = assembler.push(std::move(*fragment));
        if (outcome && outcome->status == AssemblyStatus::Complete) {
            ++frames;
            benchmark::DoNotOptimize(outcome->frame->data.data());
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Only picture data counts; the header and the authentication tag are left out. The bare
    // benchmark counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFragmentData});
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_OpenVideoAndAssemble);

// The limit: decrypting the same ciphertexts into a reused buffer, nothing else.
void BM_BareAeadOpen(benchmark::State& state) {
    // libsodium must be initialised before use. A result of 1 means it already was, so only
    // negative values are failures.
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium unavailable");
        return;
    }
    const auto& all = datagrams();
    const crypto::AeadKey key = bench_keys().video;
    // The size of a whole datagram, header and tag included, is more than the plaintext needs, and
    // every datagram here has the same size, so one buffer serves them all.
    std::vector<unsigned char> plain(all.front().size());
    std::size_t next = 0;
    for (auto _ : state) {
        // There is no receiver and so no replay window here; the same datagrams can be decrypted
        // again at once.
        if (next == all.size()) {
            next = 0;
        }
        const Bytes& datagram = all[next++];
        // The nonce is worked out from the position in sending order. next has already moved on,
        // hence next - 1: datagram 35 gives frame 35 / 16 = 2 and index 35 % 16 = 3.
        const auto nonce = video_nonce(static_cast<std::uint32_t>((next - 1) / kFragmentsPerFrame),
                                       static_cast<std::uint16_t>((next - 1) % kFragmentsPerFrame));
        unsigned long long plain_size = 0;
        // The ciphertext starts after the header and ends with its tag. The header is not passed
        // as additional data, matching the null pointer and zero length here.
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

// A picture of a 1080p60 stream at 16 Mbit/s: about 33 kB, 33 fragments and 2 parity datagrams.
constexpr std::uint16_t kPictureFragments = 33;
// At 60 pictures a second, 16 Mbit/s is about 33,333 bytes a picture, which takes 33 fragments of
// 1024 bytes; this share adds the parity on top.
constexpr ParityShare kPictureParity{.percent = 5, .minimum = 1};

// Sends whole pictures from its own thread, each picture's datagrams back to back as the host
// does, when asked; sealing and sending are not counted in the receiving thread's time.
class PictureSender {
  public:
    // Port 0 lets the system choose a free port. The thread already runs when the buffers are
    // enlarged, but it sends nothing until a picture is requested, which cannot happen before the
    // constructor returns.
    explicit PictureSender(asio::ip::udp::endpoint to)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          to_(to),
          host_(make_session(bench_keys(), SessionRole::Host, PublicKey{})),
          thread_([this] { run(); }) {
        kestrum::link::enlarge_socket_buffers(socket_, kestrum::link::kMediaSocketBuffer,
                                              kestrum::link::SocketBuffers::ReceiveAndSend);
    }
    // The flag is set under the mutex so that the thread cannot miss it between testing its
    // condition and going to sleep. Joining here lets a picture in progress finish before the
    // socket and session go; requests not yet begun are dropped.
    ~PictureSender() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // Requests are counted, not flagged, so two calls before the thread wakes still give two
    // pictures.
    void send_next_picture() {
        {
            std::lock_guard lock(mutex_);
            ++requested_;
        }
        wake_.notify_one();
    }

    // Asks make_parity for the number of parity datagrams instead of repeating its rounding, so
    // the result follows kPictureParity.
    std::size_t datagrams_per_picture() const {
        std::vector<VideoFragment> fragments(kPictureFragments);
        return kPictureFragments + make_parity(fragments, kPictureParity).size();
    }

  private:
    void run() {
        std::uint32_t frame = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // requested_ is the total asked for and frame the total begun. With requested_ at
                // 3 and frame at 1, two more pictures go out without another wake-up. The lock is
                // released before sealing, so a request never waits for encryption.
                wake_.wait(lock, [&] { return done_ || requested_ > frame; });
                if (done_) {
                    return;
                }
            }
            // Counting up first makes the first picture number 1, the one marked as key below.
            ++frame;
            std::vector<VideoFragment> fragments;
            for (std::uint16_t index = 0; index < kPictureFragments; ++index) {
                fragments.push_back(
                    {.frame_id = frame,
                     .index = index,
                     .count = kPictureFragments,
                     .key = frame == 1,
                     .stamp = frame,
                     .data = Bytes(kMaxFragmentData, static_cast<std::uint8_t>(frame))});
            }
            // Everything is sealed before the first send, so that encryption does not space out
            // the burst the receiver has to absorb.
            std::vector<Bytes> datagrams;
            for (const auto& fragment : fragments) {
                datagrams.push_back(seal_video(host_.video_sender, fragment).value());
            }
            for (const auto& parity : make_parity(fragments, kPictureParity)) {
                datagrams.push_back(seal_parity(host_.video_sender, parity).value());
            }
            for (const auto& datagram : datagrams) {
                // A failed send is treated like a datagram lost on the way: the receiver either
                // completes the picture without it or gives up.
                std::error_code ignored;
                socket_.send_to(asio::buffer(datagram), to_, 0, ignored);
            }
        }
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint to_;
    Session host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint32_t requested_ = 0;
    bool done_ = false;
    // Declared last because members are initialised in this order: the thread uses the socket,
    // session, mutex and flags as soon as it starts.
    std::thread thread_;
};

// The running session's receive half as the pump builds it, without the decoder: the receiving
// task queues datagrams, SessionEvents hands them out, the session core assembles them.
void BM_LoopbackPictureToAccessUnit(benchmark::State& state) {
    asio::io_context io;
    auto executor = io.get_executor();
    auto socket = std::make_shared<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    kestrum::link::enlarge_socket_buffers(*socket, kestrum::link::kMediaSocketBuffer);
    PictureSender sender(socket->local_endpoint());

    Session host = make_session(bench_keys(), SessionRole::Host, PublicKey{});
    desk::ViewerSession core(make_session(bench_keys(), SessionRole::Viewer, PublicKey{}));
    core.handle(desk::RelayPayload{seal_control(host.control, Accept{}).value()});
    if (core.state() != desk::ViewerSession::State::Running) {
        state.SkipWithError("the session core did not accept");
        return;
    }

    auto stop = std::make_shared<viewer::StopFlag>();
    auto datagrams =
        std::make_shared<viewer::DatagramQueue>(executor, viewer::kDatagramQueueCapacity);
    auto relay = std::make_shared<viewer::ByteQueue>(executor, viewer::kRelayQueueCapacity);
    auto input = viewer::make_input_queue();
    std::uint64_t pictures = 0;
    {
        viewer::SessionEvents events(executor, input.second.listen(executor), relay, datagrams,
                                     std::chrono::hours(1));
        auto buffers = std::make_shared<viewer::DatagramBuffers>();
        asio::co_spawn(
            io, viewer::udp_receive_task(stop, socket, sender.endpoint(), datagrams, buffers),
            asio::detached);
        // As the pump does it: a datagram's buffer goes back once it is handled.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (core.state() == desk::ViewerSession::State::Running) {
                    auto event = co_await events.next();
                    desk::SessionActions actions;
                    if (auto* datagram = std::get_if<desk::Datagram>(&event)) {
                        actions = core.handle_datagram(datagram->bytes, datagram->arrival_ms);
                        buffers->give_back(std::move(datagram->bytes));
                    } else {
                        actions = core.handle(std::move(event));
                    }
                    for (const auto& action : actions) {
                        if (std::holds_alternative<desk::DecodeFrame>(action)) {
                            ++pictures;
                        }
                    }
                }
            },
            asio::detached);

        for (auto _ : state) {
            sender.send_next_picture();
            const std::uint64_t wanted = pictures + 1;
            // A picture that never completes (a datagram lost on the way) ends the run.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (pictures < wanted && std::chrono::steady_clock::now() < give_up) {
                io.run_one_for(std::chrono::milliseconds(100));
            }
            if (pictures < wanted) {
                state.SkipWithError("a picture did not arrive");
                break;
            }
        }
        stop->raise();
        socket->close();
        io.poll();
    }
    io.stop();
    const auto per_picture = static_cast<double>(sender.datagrams_per_picture());
    state.SetItemsProcessed(state.iterations());
    // The CPU time is the receiving thread's; divided by this, it is the time per datagram.
    state.counters["datagrams"] = per_picture;
}
BENCHMARK(BM_LoopbackPictureToAccessUnit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
