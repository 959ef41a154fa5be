/*
 * Turns a BGRA picture in memory into a PNG file. The size check comes first, then the rows are
 * converted and encoded into the partial file, and only a file that was both encoded and closed
 * without error is renamed to its final name. A failure after the partial file was created removes
 * it again and comes back as a message.
 */
#include "png_writer.hpp"
#include "output_file.hpp"

#include <png.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace kestrum::tools {
namespace {

// Frees the libpng structs on every return from encode, including the one after a jump. The info
// pointer is handed over only if it was created.
struct PngWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng reports errors through longjmp; everything it touches here is plain data, so the jump
// skips no destructor that matters (the rows and the file are owned outside the jump's scope).
bool encode(std::FILE* file, std::span<const std::uint8_t> bgra, std::uint32_t width,
            std::uint32_t height, std::vector<std::uint8_t>& row) {
    PngWriteState state;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (state.png == nullptr) {
        return false;
    }
    state.info = png_create_info_struct(state.png);
    if (state.info == nullptr) {
        return false;
    }
    // An error in a libpng call below resumes here with a nonzero value, so this has to be set
    // before the first of those calls.
    if (setjmp(png_jmpbuf(state.png))) {
        return false;
    }
    png_init_io(state.png, file);
    png_set_IHDR(state.png, state.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(state.png, state.info);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Widening y first keeps the offset from wrapping in 32 bits: row 20000 of a picture 60000
        // wide starts at byte 4,800,000,000.
        const std::uint8_t* source = bgra.data() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            // Swaps blue and red and drops alpha: the bytes 10, 20, 30, 255 become 30, 20, 10.
            row[x * 3 + 0] = source[x * 4 + 2];
            row[x * 3 + 1] = source[x * 4 + 1];
            row[x * 3 + 2] = source[x * 4 + 0];
        }
        png_write_row(state.png, row.data());
    }
    png_write_end(state.png, nullptr);
    return true;
}

}  // namespace

std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bgra, std::uint32_t width,
                                           std::uint32_t height) {
    // Dividing the size avoids a product that could overflow, and the zero test before it guards
    // the division. For 2 by 2 pixels, 15 bytes give 15 / 4 / 2 = 1, less than 2, so the picture
    // is refused.
    if (width == 0 || height == 0 || bgra.size() / 4 / width < height) {
        return std::unexpected("no picture to write");
    }
    const auto temporary = partial_path(path);
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    auto file = create_partial(path);
    if (!file) {
        return std::unexpected("cannot write " + path.string() + ": " + file.error());
    }
    const bool encoded = encode(file->get(), bgra, width, height, row);
    // Closing flushes what is still buffered, so a full disk may show only here.
    const bool closed = std::fclose(file->release()) == 0;
    std::error_code ignored;
    if (!encoded || !closed) {
        std::filesystem::remove(temporary, ignored);
        return std::unexpected("cannot write " + temporary.string());
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, ignored);
        return std::unexpected("cannot write " + path.string() + ": " + error.message());
    }
    return {};
}

}  // namespace kestrum::tools
