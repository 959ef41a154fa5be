// Gives a libFuzzer run its starting inputs: when the first corpus folder on the command line
// is empty, the target's built-in seeds are written into it before fuzzing begins.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg((*argv)[i]);
        if (arg.starts_with("-")) {
            continue;
        }
        std::error_code error;
        const std::filesystem::path folder(arg);
        if (!std::filesystem::is_directory(folder, error) ||
            !std::filesystem::is_empty(folder, error)) {
            break;
        }
        int number = 0;
        for (const kestrum::fuzz::Input& input : kestrum::fuzz::seeds()) {
            std::ofstream out(folder / ("seed-" + std::to_string(number++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(input.data()),
                      static_cast<std::streamsize>(input.size()));
        }
        std::fprintf(stderr, "wrote %d built-in seeds to %s\n", number, folder.c_str());
        break;
    }
    return 0;
}
