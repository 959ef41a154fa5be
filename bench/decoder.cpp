// Decoding a 1080p high-profile stream one access unit at a time: the decoder (libavcodec
// plus conversion to BGRA) against libavcodec alone with the same settings. Reads
// moving-1920x1080-high.h264 from KESTRUM_TESTDATA (scripts/make-test-streams.sh).

#include <benchmark/benchmark.h>

#include "codec/annexb.hpp"
#include "codec/h264.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

using kestrum::codec::testing::Bytes;

const std::vector<Bytes>* stream() {
    static const auto units = kestrum::codec::testing::load_stream("moving-1920x1080-high.h264");
    return units ? &*units : nullptr;
}

// One iteration decodes the whole stream (one key frame, then P frames) with a new decoder;
// creating it is left out of the time.
void report(benchmark::State& state, std::size_t units) {
    state.counters["per_unit"] =
        benchmark::Counter(static_cast<double>(state.iterations() * units),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_H264Decoder(benchmark::State& state) {
    const auto* units = stream();
    if (units == nullptr) {
        state.SkipWithError("test stream not found (KESTRUM_TESTDATA)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto decoder = kestrum::codec::H264Decoder::create();
        if (!decoder) {
            state.SkipWithError(decoder.error().c_str());
            return;
        }
        state.ResumeTiming();
        for (const Bytes& unit : *units) {
            auto frame = (*decoder)->decode(unit);
            benchmark::DoNotOptimize(frame);
            // As the pump does: the picture the slot replaces goes back to the decoder.
            if (frame && *frame) {
                (*decoder)->recycle(std::move((*frame)->pixels));
            }
        }
        state.PauseTiming();
        decoder->reset();
        state.ResumeTiming();
    }
    report(state, units->size());
}
BENCHMARK(BM_H264Decoder)->Unit(benchmark::kMillisecond);

void BM_LibavcodecAlone(benchmark::State& state) {
    const auto* units = stream();
    if (units == nullptr) {
        state.SkipWithError("test stream not found (KESTRUM_TESTDATA)");
        return;
    }
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        state.PauseTiming();
        AVCodecContext* context = avcodec_alloc_context3(codec);
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_count = 1;
        avcodec_open2(context, codec, nullptr);
        state.ResumeTiming();
        for (const Bytes& unit : *units) {
            av_new_packet(packet, static_cast<int>(unit.size()));
            std::copy(unit.begin(), unit.end(), packet->data);
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(context, frame) == 0) {
                benchmark::DoNotOptimize(frame->data[0]);
            }
        }
        state.PauseTiming();
        avcodec_free_context(&context);
        state.ResumeTiming();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    report(state, units->size());
}
BENCHMARK(BM_LibavcodecAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
