/*
 * Puts a recorder between the session and its decoder. The wrapped factory makes decoders that
 * append each access unit to the shared recorder and then pass it to the real decoder. The
 * recorder writes to a partial file, and its two flags, for a failed write and for data seen,
 * decide in finish whether that file is renamed or removed.
 */
#include "stream_recorder.hpp"

namespace kestrum::tools {
namespace {

class RecordingDecoder final : public codec::H264Decoder {
  public:
    RecordingDecoder(std::unique_ptr<codec::H264Decoder> decoder,
                     std::shared_ptr<StreamRecorder> recorder)
        : decoder_(std::move(decoder)), recorder_(std::move(recorder)) {}

    codec::DecodeResult decode(codec::ByteView access_unit) override {
        // Written before decoding, so a unit the decoder rejects is recorded too. A write error is
        // only remembered by the recorder and does not disturb the session.
        recorder_->write(access_unit);
        return decoder_->decode(access_unit);
    }
    codec::PictureSize size() const override { return decoder_->size(); }
    void recycle(std::vector<std::uint8_t> pixels) override {
        decoder_->recycle(std::move(pixels));
    }

  private:
    std::unique_ptr<codec::H264Decoder> decoder_;
    std::shared_ptr<StreamRecorder> recorder_;
};

std::string cannot_write(const std::filesystem::path& path) {
    return "cannot write the stream to " + path.string();
}

}  // namespace

std::expected<std::shared_ptr<StreamRecorder>, std::string> StreamRecorder::open(
    const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected(cannot_write(path) + ": it is a folder");
    }
    auto file = create_partial(path);
    if (!file) {
        return std::unexpected(cannot_write(path) + ": " + file.error());
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<StreamRecorder>(new StreamRecorder(path, std::move(*file)));
}

void StreamRecorder::write(codec::ByteView access_unit) {
    // After the first short write nothing more is appended, since later data would follow a gap.
    if (failed_ || !file_) {
        return;
    }
    // Empty units do not count as data, so a recording made only of them is discarded by finish.
    written_ = written_ || !access_unit.empty();
    if (std::fwrite(access_unit.data(), 1, access_unit.size(), file_.get()) != access_unit.size()) {
        failed_ = true;
    }
}

std::expected<void, std::string> StreamRecorder::finish() {
    // The file is released below, so a second call ends here and reports success without touching
    // the disk again.
    if (!file_) {
        return {};
    }
    // Closing writes out what is buffered, so its result counts as much as failed_, and it has to
    // come before the rename.
    const bool closed = std::fclose(file_.release()) == 0;
    const auto partial = partial_path(path_);
    std::error_code error;
    if (failed_ || !closed) {
        std::filesystem::remove(partial, error);
        return std::unexpected(cannot_write(path_));
    }
    if (!written_) {
        std::filesystem::remove(partial, error);
        return {};
    }
    std::filesystem::rename(partial, path_, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return std::unexpected(cannot_write(path_) + ": " + error.message());
    }
    return {};
}

// Works by name only and leaves file_ and the flags alone, because the session thread may still be
// inside write.
void StreamRecorder::abandon() {
    std::error_code ignored;
    std::filesystem::remove(partial_path(path_), ignored);
}

viewer::DecoderFactory recording(std::shared_ptr<StreamRecorder> recorder,
                                 viewer::DecoderFactory make_decoder) {
    return [recorder = std::move(recorder), make_decoder = std::move(make_decoder)]()
               -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        auto decoder = make_decoder();
        if (!decoder) {
            return decoder;
        }
        // Each decoder gets its own reference to the one recorder, so if the factory is called
        // again the new decoder continues the same file.
        return std::make_unique<RecordingDecoder>(std::move(*decoder), recorder);
    };
}

}  // namespace kestrum::tools
