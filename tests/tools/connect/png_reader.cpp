/*
 * Decodes a PNG file into an RgbPicture with libpng's simplified API, returning none when either
 * reading step fails.
 */
#include "png_reader.hpp"

#include <png.h>

#include <cstring>

namespace kestrum::tools::testing {

std::optional<RgbPicture> read_png(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return std::nullopt;
    }
    // Set after the header is read and before the size is worked out: PNG_IMAGE_SIZE depends on
    // it, and libpng converts the pixels to it.
    image.format = PNG_FORMAT_RGB;
    RgbPicture picture{image.width, image.height, {}};
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

}  // namespace kestrum::tools::testing
