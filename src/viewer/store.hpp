// The viewer's long-term identity and the host keys it has pinned, kept in a per-user data
// folder as `viewer.key` (the seed, protected for the current user) and `host-pins.txt` (one
// "<host id> <64 hex digits>" line per host).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/buf.hpp"
#include "protocol/identity.hpp"

namespace kestrum::viewer {

inline constexpr std::string_view kKeyFileName = "viewer.key";
inline constexpr std::string_view kPinsFileName = "host-pins.txt";
inline constexpr std::string_view kCorruptIdentityText = "viewer identity is corrupt";
inline constexpr std::string_view kNoDataFolderText =
    "no folder for the viewer's data: set APPDATA or HOME to an absolute path";

struct StoreError {
    std::string text;
    std::error_code code;  // the operating system's error, when one caused it
};

// The error as a person reads it: its text, then the operating system's reason when there is one
// ("cannot read viewer.key: Access denied").
std::string store_error_text(const StoreError& error);
// Why the store in `dir` did not open, as every viewer tells it ("cannot open the key store in
// DIR: cannot read viewer.key: Access denied"); the folder in UTF-8.
std::string store_open_failure_text(const std::filesystem::path& dir, const StoreError& error);

using PinMap = std::map<std::uint64_t, protocol::PublicKey>;

// Copies are independent: a pin added to one is not seen by the others.
struct ViewerStore {
    std::filesystem::path dir;
    protocol::Identity identity;
    PinMap pins;
};

// "Kestrum" under %APPDATA% when APPDATA is an absolute path. Otherwise, on Windows, under the
// temporary-files folder; elsewhere under $XDG_DATA_HOME when that is absolute, else under
// ~/.local/share, home being $HOME when that is absolute, else the user's entry in the password
// database. An empty or relative value counts as unset, since it would put the key wherever the
// program was started; with no absolute folder at all the answer is kNoDataFolderText.
std::expected<std::filesystem::path, StoreError> data_dir();

// Creates the folder if needed, reads the identity (or creates and stores a new one) and the
// pins. An existing key file that cannot be read or unprotected is never replaced.
std::expected<ViewerStore, StoreError> open_store(const std::filesystem::path& dir);

// The pins in `file`; an empty map when it does not exist. Malformed lines are skipped.
std::expected<PinMap, StoreError> load_pins(const std::filesystem::path& file);

// Reads the pins file again, since another viewer may have pinned or forgotten hosts after the
// store was opened; the pins stay as they were when the file cannot be read.
void reload_pins(ViewerStore& store);

// Pins `key` for `host_id` in `pins` (whatever happens on disk) and in the pins file. The file is
// re-read first so that pins written meanwhile by another viewer are kept, then replaced whole.
std::expected<void, StoreError> save_pin(const std::filesystem::path& dir, PinMap& pins,
                                         std::uint64_t host_id, const protocol::PublicKey& key);

// Removes the pin for `host_id` from `pins` and from the pins file; true when there was one.
std::expected<bool, StoreError> forget_pin(const std::filesystem::path& dir, PinMap& pins,
                                           std::uint64_t host_id);

}  // namespace kestrum::viewer
