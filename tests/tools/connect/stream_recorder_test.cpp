/*
 * Checks that a StreamRecorder writes H.264 units to a file while they still reach the real
 * decoder. recording() wraps a decoder factory, and decoders made through the wrapped factory pass
 * their input both ways. The bytes appear under the final name only after finish(), so the tests
 * look at the final and the partial path around that call.
 */
#include "stream_recorder.hpp"
#include "output_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace kestrum::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts what reaches it; gives no pictures.
class CountingDecoder final : public codec::H264Decoder {
  public:
    // Keeps a reference to the test's counter, because the decoder is owned by the wrapper and
    // cannot be asked later. The counter must outlive it.
    explicit CountingDecoder(int& decoded) : decoded_(decoded) {}
    codec::DecodeResult decode(codec::ByteView) override {
        ++decoded_;
        // An empty optional is a successful decode that yields no picture, so the ASSERT_TRUE on
        // the result passes.
        return std::optional<codec::DecodedFrame>{};
    }
    codec::PictureSize size() const override { return {}; }

  private:
    int& decoded_;
};

Bytes read_all(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty result,
    // which then fails the comparison.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StreamRecorder, EveryUnitIsWrittenInOrderAndStillDecoded) {
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrum-recorder-" + std::to_string(::getpid()) + ".h264");
    auto recorder = StreamRecorder::open(path);
    ASSERT_TRUE(recorder) << recorder.error();
    int decoded = 0;
    auto make = recording(*recorder,
                          [&]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
                              return std::make_unique<CountingDecoder>(decoded);
                          });
    {
        // The scope destroys the decoder before finish() is called, so the recording has to
        // survive the decoder that fed it.
        auto decoder = make();
        ASSERT_TRUE(decoder);
        // One unit starts with a four-byte start code and the other with a three-byte one. Both
        // must be copied unchanged: 7 + 5 bytes give the 12 expected below.
        const Bytes first{0, 0, 0, 1, 0x67, 1, 2};
        const Bytes second{0, 0, 1, 0x65, 9};
        ASSERT_TRUE((*decoder)->decode(first));
        ASSERT_TRUE((*decoder)->decode(second));
    }
    EXPECT_EQ(decoded, 2);
    EXPECT_FALSE(std::filesystem::exists(path));  // in place only once finished
    ASSERT_TRUE((*recorder)->finish());
    EXPECT_EQ(read_all(path), (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 9}));
    EXPECT_FALSE(std::filesystem::exists(partial_path(path)));
    std::filesystem::remove(path);
}

// A session that failed before any picture: the older recording stays, nothing new is left.
TEST(StreamRecorder, NothingRecordedLeavesAnOlderFileAsItWas) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrum-recorder-old-" + std::to_string(::getpid()) + ".h264");
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the recorder opens.
    std::ofstream(path, std::ios::binary) << "older";
    auto recorder = StreamRecorder::open(path);
    ASSERT_TRUE(recorder) << recorder.error();
    // Finishing without a single unit counts as success, yet it must not put an empty file over
    // the older one.
    ASSERT_TRUE((*recorder)->finish());
    EXPECT_EQ(read_all(path), (Bytes{'o', 'l', 'd', 'e', 'r'}));
    EXPECT_FALSE(std::filesystem::exists(partial_path(path)));
    std::filesystem::remove(path);
}

TEST(StreamRecorder, APathThatCannotTakeTheFileIsRefusedWithItsNameAndWhy) {
    const auto missing = std::filesystem::path("/nonexistent-kestrum-dir/stream.h264");
    auto recorder = StreamRecorder::open(missing);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error(), "cannot write the stream to " + missing.string() +
                                    ": cannot create " + partial_path(missing).string() +
                                    " (No such file or directory)");

    const auto folder = std::filesystem::temp_directory_path();
    auto into_folder = StreamRecorder::open(folder);
    ASSERT_FALSE(into_folder);
    EXPECT_EQ(into_folder.error(),
              "cannot write the stream to " + folder.string() + ": it is a folder");
    // A folder is refused before the partial file is made, or one would be left beside the folder.
    EXPECT_FALSE(std::filesystem::exists(partial_path(folder)));
}

}  // namespace
}  // namespace kestrum::tools
