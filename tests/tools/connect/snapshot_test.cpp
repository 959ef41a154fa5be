/*
 * Takes raw BGRA pixels through write_png and write_snapshot to a PNG in a temporary folder, then
 * decodes it with read_png and compares single pixels. The test picture encodes coordinates in its
 * colours, so a swapped channel, axis or row order shows up as a wrong value. Listing the folder
 * afterwards shows whether a partial file was left behind. check_output_path is held to the same
 * rule, since it probes the path by creating a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "output_file.hpp"
#include "png_reader.hpp"
#include "png_writer.hpp"
#include "process.hpp"
#include "snapshot.hpp"

namespace kestrum::tools::testing {
namespace {

namespace fs = std::filesystem;

// A picture whose every pixel tells where it is: red is x, green is y, blue is fixed.
protocol::Bytes position_picture(std::uint32_t width, std::uint32_t height) {
    protocol::Bytes bgra;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Bytes go in as blue, green, red, alpha, so pixel (3, 4) is stored as 200, 40, 30,
            // 255 and reads back as Rgb{30, 40, 200}. Coordinates above 25 wrap in the byte: x =
            // 26 gives 260, stored as 4.
            bgra.insert(bgra.end(), {std::uint8_t(200), std::uint8_t(y * 10), std::uint8_t(x * 10),
                                     std::uint8_t(255)});
        }
    }
    return bgra;
}

// Gives bare names, subfolders included. The iteration order is unspecified, so comparing the
// result with a fixed list works only while that list has at most one entry.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    return names;
}

TEST(PngWriter, WritesRgbInRowOrderAndLeavesOnlyTheFile) {
    TempDir dir;
    const auto path = dir.path() / "picture.png";
    // Width and height differ on purpose: with a square picture, an exchange of the two would go
    // unnoticed in the size checks.
    ASSERT_TRUE(write_png(path, position_picture(5, 3), 5, 3));

    auto picture = read_png(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 5u);
    EXPECT_EQ(picture->height, 3u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            EXPECT_EQ(picture->at(x, y), (Rgb{std::uint8_t(x * 10), std::uint8_t(y * 10), 200}))
                << x << "," << y;
        }
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"picture.png"});
}

TEST(PngWriter, ReplacesAnOlderFileWhole) {
    TempDir dir;
    const auto path = dir.path() / "picture.png";
    ASSERT_TRUE(write_png(path, position_picture(64, 64), 64, 64));
    // The second picture is much smaller than the first, so a width of 2 can only come from the
    // new file and not from remains of the 64 x 64 one.
    ASSERT_TRUE(write_png(path, position_picture(2, 2), 2, 2));
    auto picture = read_png(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2u);
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"picture.png"});
}

TEST(PngWriter, FailsWithoutLeavingAnything) {
    TempDir dir;
    struct Case {
        fs::path path;
        protocol::Bytes pixels;
        std::uint32_t width;
        std::uint32_t height;
        std::string_view reason = "";  // a part of the message
    };
    // The cases fail at different stages: the partial file cannot be created, the pixels are 15
    // bytes where 2 x 2 BGRA needs 16, the picture has no area, and the last step onto the final
    // name is impossible.
    const Case cases[] = {
        {dir.path() / "no-folder" / "picture.png", position_picture(2, 2), 2, 2,
         "picture.png.partial (No such file or directory)"},
        {dir.path() / "short.png", protocol::Bytes(2 * 2 * 4 - 1), 2, 2},
        {dir.path() / "empty.png", {}, 0, 0},
        // The final name is a folder: the rename fails after the picture was encoded.
        {dir.path(), position_picture(2, 2), 2, 2},
    };
    for (const auto& c : cases) {
        auto written = write_png(c.path, c.pixels, c.width, c.height);
        ASSERT_FALSE(written) << c.path;
        EXPECT_NE(written.error().find(c.reason), std::string::npos) << written.error();
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// Checked before the session starts: the same file write_png would make first, made and removed
// again, and a final name that is not a folder.
TEST(OutputPath, IsCheckedTheWayTheFileWillBeWrittenAndNothingIsLeft) {
    TempDir dir;
    // Made by the test itself, so it is the one entry that must still be there at the end. The
    // accepted picture.png must be absent, because a check may not leave the file it tried out.
    fs::create_directory(dir.path() / "folder");
    struct Case {
        fs::path path;
        const char* refusal;  // a part of the message; none when the path will do
    };
    const Case cases[] = {
        {dir.path() / "picture.png", nullptr},
        {dir.path() / "no-folder" / "picture.png", "cannot create"},
        {dir.path() / "folder", "it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = check_output_path(c.path);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().starts_with("cannot write " + c.path.string()))
                << checked.error();
            EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
        }
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"folder"});
}

TEST(Snapshot, DrawsTheCursorOverThePictureAtItsOwnSize) {
    TempDir dir;
    const auto path = dir.path() / "snapshot.png";
    auto slot = viewer::make_frame_slot();
    // With no picture stored the call must fail before it creates a file, so a failed snapshot
    // cannot be mistaken for an empty one.
    EXPECT_FALSE(write_snapshot(*slot, path));  // nothing has arrived yet
    EXPECT_FALSE(fs::exists(path));

    viewer::store_picture(*slot, 8, 6, position_picture(8, 6));
    // A 2 x 2 opaque green cursor with its hot spot on its top-left pixel.
    viewer::CursorImage arrow{2, 2, 0, 0, {}};
    for (int i = 0; i < 4; ++i) {
        arrow.pixels.insert(arrow.pixels.end(), {0, 255, 0, 255});
    }
    // Shape and position are kept in the slot beside the picture and are combined with it only
    // when a snapshot is written.
    slot->with([&](viewer::FrameSlot& s) {
        s.cursor_shape = arrow;
        s.cursor = {3, 4, true};
    });
    ASSERT_TRUE(write_snapshot(*slot, path));

    auto picture = read_png(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 8u);
    EXPECT_EQ(picture->height, 6u);
    const Rgb green{0, 255, 0};
    // With the hot spot at (0, 0), a cursor at (3, 4) covers columns 3 to 4 and rows 4 to 5. Row 5
    // is the last one of a picture 6 high.
    for (auto [x, y] : {std::pair{3u, 4u}, {4u, 4u}, {3u, 5u}, {4u, 5u}}) {
        EXPECT_EQ(picture->at(x, y), green) << x << "," << y;
    }
    // The pixel just left of the cursor keeps its position colour, 2 * 10 and 4 * 10, so the
    // cursor was neither shifted nor widened.
    EXPECT_EQ(picture->at(2, 4), (Rgb{20, 40, 200}));
    EXPECT_EQ(picture->at(0, 0), (Rgb{0, 0, 200}));

    // A hidden cursor is not drawn.
    slot->with([](viewer::FrameSlot& s) { s.cursor.visible = false; });
    ASSERT_TRUE(write_snapshot(*slot, path));
    picture = read_png(path);
    ASSERT_TRUE(picture);
    // This pixel was green in the previous snapshot. Getting 30, 40, 200 back also shows that
    // drawing the cursor did not alter the picture held in the slot.
    EXPECT_EQ(picture->at(3, 4), (Rgb{30, 40, 200}));
}

}  // namespace
}  // namespace kestrum::tools::testing
