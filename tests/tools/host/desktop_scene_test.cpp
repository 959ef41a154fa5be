/*
 * Tests the synthetic desktop picture source and the thread that encodes its pictures. The scene
 * is checked as a function of frame number and frame rate: the same input gives the same picture,
 * and motion follows time. The encoder part runs a coroutine that submits rendered pictures,
 * awaits the results and decodes them again, so order, key frames and picture size are checked
 * from end to end.
 */
#include "desktop_scene.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "encoder_thread.hpp"
#include "h264_decoder.hpp"

namespace kestrum::tools {
namespace {

// Share of luma bytes that differ between two pictures of the same size.
double changed_share(const Picture& a, const Picture& b) {
    // The loop runs over the size of the first picture, so the second must be at least as large,
    // and the first must not be empty because its size is the divisor.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.y.size(); ++i) {
        changed += a.y[i] != b.y[i] ? 1 : 0;
    }
    return static_cast<double>(changed) / static_cast<double>(a.y.size());
}

TEST(DesktopScene, RendersAnySizeTheEncoderTakes) {
    // Odd proportions and the smallest sizes must stay inside the planes (ASan watches).
    const struct {
        int width, height;
    } sizes[] = {{16, 16}, {18, 4096}, {4096, 16}, {322, 242}, {1280, 720}, {1920, 1080}};
    for (auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        DesktopScene scene(size.width, size.height, 60);
        Picture picture;
        // The numbers jump, so render may not rely on having drawn the frame before. At 60 frames
        // per second, frame 123457 lies about 34 minutes in, which exercises positions after long
        // running.
        for (std::uint32_t frame : {1u, 2u, 600u, 123457u}) {
            scene.render(frame, picture);
            ASSERT_EQ(picture.width, size.width);
            ASSERT_EQ(picture.height, size.height);
            const Point cursor = scene.cursor_position(frame);
            EXPECT_GE(cursor.x, 0);
            // The upper bounds are inclusive: the cursor may stand at x equal to the width, one
            // past the last column.
            EXPECT_LE(cursor.x, size.width);
            EXPECT_GE(cursor.y, 0);
            EXPECT_LE(cursor.y, size.height);
        }
    }
}

TEST(DesktopScene, PicturesDependOnTheFrameNumberAndMoveLikeADesktopInUse) {
    DesktopScene scene(1280, 720, 30);
    Picture first, again, next, later;
    scene.render(100, first);
    // The same frame goes into a separate picture, so equal planes show that the result does not
    // depend on earlier calls.
    scene.render(100, again);
    scene.render(101, next);
    scene.render(160, later);
    EXPECT_TRUE(first.y == again.y && first.u == again.u && first.v == again.v);
    // From one picture to the next the text scrolls, the window glides and the video runs:
    // a fair part of the screen changes, but far from all of it.
    const double step = changed_share(first, next);
    // A 1280 x 720 picture has 921600 luma bytes, so more than 92160 and fewer than 829440 of them
    // must differ between the two frames.
    EXPECT_GT(step, 0.10);
    EXPECT_LT(step, 0.90);
    const auto a = scene.moving_window(100);
    const auto b = scene.moving_window(160);
    EXPECT_TRUE(a.x != b.x || a.y != b.y);
    // Motion is set per second: the same moment at another frame rate looks the same.
    DesktopScene faster(1280, 720, 60);
    // Frame 200 at 60 per second and frame 100 at 30 per second both lie 3.33 seconds in, so the
    // positions must match exactly.
    const auto c = faster.moving_window(200);
    EXPECT_EQ(c.x, a.x);
    EXPECT_EQ(c.y, a.y);
    EXPECT_EQ(faster.cursor_position(200).x, scene.cursor_position(100).x);
}

TEST(EncoderThread, EncodesInOrderAndGivesThePicturesBack) {
    asio::io_context io;
    auto encoder = H264Encoder::create({.width = 320, .height = 240, .threads = 2});
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    // The last argument is the number of jobs accepted at a time, which is why a third submit is
    // refused below.
    EncoderThread encoding(std::move(*encoder), io.get_executor(), 2);
    DesktopScene scene(320, 240, 30);

    std::vector<std::uint32_t> stamps;
    std::vector<bool> keys;
    struct Size {
        int width, height;
    };
    std::vector<Size> sizes;
    std::size_t pictures_back = 0;
    bool refused_third = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            testing::TestDecoder decoder;
            for (std::uint32_t round = 0; round < 3; ++round) {
                for (std::uint32_t i = 0; i < 2; ++i) {
                    EncodeJob job;
                    scene.render(round * 2 + i + 1, job.picture);
                    job.stamp = round * 2 + i;
                    // Only the job with stamp 4 asks for a key frame. The first frame of a stream
                    // is one without asking, which gives the two true entries expected at
                    // positions 0 and 4.
                    job.key = round == 2 && i == 0;
                    EXPECT_TRUE(encoding.submit(job));
                }
                // Two results are still waiting to be fetched, so this job must be refused however
                // quickly the encoder worked.
                EncodeJob extra;
                extra.picture = Picture(320, 240);
                refused_third = !encoding.submit(extra);
                EXPECT_EQ(extra.picture.width, 320);  // a refused job stays with the caller
                // Fetching both results frees the two places for the next round.
                for (int i = 0; i < 2; ++i) {
                    auto done = co_await encoding.next();
                    EXPECT_TRUE(done && done->frame);
                    // ASSERT macros use a plain return, which a coroutine does not allow, so a
                    // failed result is left by hand here before it is dereferenced.
                    if (!done || !done->frame) {
                        co_return;
                    }
                    pictures_back += done->picture.width == 320 ? 1 : 0;
                    stamps.push_back(done->stamp);
                    keys.push_back(done->frame->key);
                    // One decoder takes the frames in order, as those that are not key frames
                    // build on earlier ones. A failed decode is stored as 0 x 0 and fails the size
                    // check at the end.
                    auto decoded = decoder.decode(done->frame->data);
                    sizes.push_back({decoded ? decoded->width : 0, decoded ? decoded->height : 0});
                }
            }
        },
        asio::detached);
    // Runs the coroutine to its end on this thread, so the locals it captured by reference are
    // still alive and can be read afterwards without locking.
    io.run();
    EXPECT_TRUE(refused_third);
    EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}));
    EXPECT_EQ(pictures_back, 6u);
    for (const auto& size : sizes) {
        EXPECT_EQ(size.width, 320);
        EXPECT_EQ(size.height, 240);
    }
}

}  // namespace
}  // namespace kestrum::tools
