// For measurements: every access unit the session hands its decoder, appended to a file as an
// H.264 byte stream, so that the same stream can be decoded again by other programs.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "output_file.hpp"
#include "viewer/pump.hpp"

namespace kestrum::tools {

// The stream goes to a file beside `path` (output_file.hpp) that replaces `path` when the
// recording is finished with something in it; an older file at `path` stays until then.
class StreamRecorder {
  public:
    // Creates the file the stream is written to; fails when it cannot be made or `path` is a
    // folder.
    static std::expected<std::shared_ptr<StreamRecorder>, std::string> open(
        const std::filesystem::path& path);

    // Called on the session's decoding thread only; finish() after the session has ended.
    void write(codec::ByteView access_unit);
    // Flushes and closes the file and puts it in place; with nothing recorded (the session
    // failed before any picture) it is removed instead and `path` is left as it was. The first
    // write error, if any, as a message; nothing is left then either.
    std::expected<void, std::string> finish();
    // For a session thread that cannot be joined: only the unfinished file is removed.
    void abandon();

  private:
    StreamRecorder(std::filesystem::path path, OwnedFile file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    OwnedFile file_;
    bool failed_ = false;
    bool written_ = false;
};

// A decoder factory whose decoders write each access unit to `recorder` before decoding it.
viewer::DecoderFactory recording(std::shared_ptr<StreamRecorder> recorder,
                                 viewer::DecoderFactory make_decoder);

}  // namespace kestrum::tools
