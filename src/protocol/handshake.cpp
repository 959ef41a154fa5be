/*
 * Runs both halves of a password-based key exchange with signed hellos. start_handshake builds the
 * viewer's hello and keeps the SPAKE2 state, respond_handshake turns that hello into the host's
 * session and answer, and finish_handshake turns the answer into the viewer's session. Both sides
 * rebuild the identities and transcripts from their own copy of the host id, so any difference in
 * these strings makes the signatures or keys disagree.
 */
#include "protocol/handshake.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>

namespace kestrum::protocol {

namespace {

// The labels differ so that a signature made for one role does not verify as the other's. They are
// signed bytes: changing one breaks handshakes with peers that still use the old text.
constexpr std::string_view kViewerTranscriptLabel = "kestrum-viewer-hello-v1";
constexpr std::string_view kHostTranscriptLabel = "kestrum-host-hello-v1";

ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both sides pass the same two identity strings to SPAKE2 in the same order, viewer first,
// whichever side they play. The host id in them ties the derived secret to one host.
std::string viewer_identity(std::uint64_t host_id) {
    return "kestrum-viewer|" + std::to_string(host_id);
}

std::string host_identity(std::uint64_t host_id) {
    return "kestrum-host|" + std::to_string(host_id);
}

// Counts bytes, not characters: four two-byte UTF-8 letters already reach the minimum of 8.
bool password_size_ok(std::string_view password) {
    return password.size() >= kMinPasswordSize && password.size() <= kMaxPasswordSize;
}

// Both hellos share one layout: type, public key, signature, SPAKE2 message.
struct Hello {
    PublicKey key;
    Signature signature;
    Bytes spake_message;
};

Bytes write_hello(std::uint8_t type, const PublicKey& key, const Signature& signature,
                  ByteView spake_message) {
    Bytes out;
    // Type, key, signature, 16-bit length and message: with a 33-byte message that is 1 + 32 + 64
    // + 2 + 33 = 132, the value of kViewerHelloSize.
    out.reserve(1 + key.size() + signature.size() + 2 + spake_message.size());
    Writer writer(out);
    writer.write_u8(type);
    writer.write_raw(key);
    writer.write_raw(signature);
    // A SPAKE2 message is 33 bytes, far below the string limit.
    (void)writer.write_bytes16(spake_message);
    return out;
}

// Undoes write_hello. The expected type is compared first, so a hello of the other role is
// Malformed before its key or signature is looked at. Nothing is verified here; callers must check
// the signature themselves.
std::expected<Hello, SessionError> read_hello(std::uint8_t type, ByteView bytes) {
    Reader reader(bytes);
    auto read_type = reader.read_u8();
    if (!read_type || *read_type != type) {
        return std::unexpected(SessionError::Malformed);
    }
    auto key = reader.read_array<32>();
    auto signature = reader.read_array<64>();
    if (!key || !signature) {
        return std::unexpected(SessionError::Malformed);
    }
    auto message = reader.read_bytes16(kMaxHelloSpakeMessage);
    if (!message || !reader.finish()) {
        return std::unexpected(SessionError::Malformed);
    }
    return Hello{*key, *signature, std::move(*message)};
}

// Sized up front and filled by copying (vector::insert of spans trips a false
// -Wstringop-overflow in GCC 12 at -O3).
Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t size = 0;
    for (ByteView part : parts) {
        size += part.size();
    }
    Bytes out(size);
    // Each copy returns the position after its last byte, which is where the next part starts.
    auto next = out.begin();
    for (ByteView part : parts) {
        next = std::copy(part.begin(), part.end(), next);
    }
    return out;
}

// Gives the host id a fixed width and byte order on every platform, since it is signed. The lowest
// byte goes last: 258 becomes six zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> big_endian(std::uint64_t value) {
    std::array<std::uint8_t, 8> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

}  // namespace

Bytes viewer_transcript(std::uint64_t host_id, const PublicKey& viewer_key,
                        ByteView viewer_message) {
    // Just the last part varies in length, so the parts need no length fields to be told apart.
    // The array from big_endian is a temporary that lives until concat returns, long enough for
    // the view of it.
    return concat(
        {text_bytes(kViewerTranscriptLabel), big_endian(host_id), viewer_key, viewer_message});
}

Bytes host_transcript(std::uint64_t host_id, const PublicKey& viewer_key, ByteView viewer_message,
                      ByteView host_message) {
    // Covering the viewer's key and message as well ties the answer to one particular hello; it
    // does not verify against a different one.
    return concat({text_bytes(kHostTranscriptLabel), big_endian(host_id), viewer_key,
                   viewer_message, host_message});
}

std::expected<StartedHandshake, SessionError> start_handshake(
    std::string_view password, std::uint64_t host_id, const Identity& viewer,
    std::optional<PublicKey> pinned_host_key) {
    if (!password_size_ok(password)) {
        return std::unexpected(SessionError::BadPassword);
    }
    if (!is_valid_host_id(host_id)) {
        return std::unexpected(SessionError::Malformed);
    }
    auto spake = spake2::State::start(spake2::Side::A, text_bytes(password),
                                      viewer_identity(host_id), host_identity(host_id));
    if (!spake) {
        return std::unexpected(SessionError::Crypto);
    }
    const PublicKey& viewer_key = viewer.public_key();
    const spake2::Message& message = spake->message();
    const Signature signature = viewer.sign(viewer_transcript(host_id, viewer_key, message));
    // The hello is finished before spake is moved into the pending state, because message is read
    // from spake.
    Bytes hello = write_hello(kViewerHelloType, viewer_key, signature, message);
    return StartedHandshake{
        PendingHandshake{std::move(*spake), host_id, viewer_key, pinned_host_key},
        std::move(hello)};
}

std::expected<Session, SessionError> finish_handshake(PendingHandshake pending,
                                                      ByteView host_hello) {
    auto hello = read_hello(kHostHelloType, host_hello);
    if (!hello) {
        return std::unexpected(hello.error());
    }
    // Compared before the signature, so a changed key is reported as HostKeyChanged even when the
    // signature is bad too. Without a pinned key, whichever key the host presents goes on to the
    // signature check.
    if (pending.pinned_host_key && *pending.pinned_host_key != hello->key) {
        return std::unexpected(SessionError::HostKeyChanged);
    }
    const Bytes transcript = host_transcript(pending.host_id, pending.viewer_key,
                                             pending.spake.message(), hello->spake_message);
    if (!verify_signature(hello->key, transcript, hello->signature)) {
        return std::unexpected(SessionError::BadSignature);
    }
    auto secret = pending.spake.finish(hello->spake_message);
    if (!secret) {
        return std::unexpected(SessionError::BadPassword);
    }
    auto keys = derive_channel_keys(pending.host_id, *secret);
    // Wiped before the result of the derivation is looked at, so the failing path clears the
    // secret too.
    crypto::secure_zero(*secret);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    return make_session(*keys, SessionRole::Viewer, hello->key);
}

std::expected<RespondedHandshake, SessionError> respond_handshake(std::string_view password,
                                                                  std::uint64_t host_id,
                                                                  const Identity& host,
                                                                  ByteView viewer_hello) {
    if (!password_size_ok(password)) {
        return std::unexpected(SessionError::BadPassword);
    }
    if (!is_valid_host_id(host_id)) {
        return std::unexpected(SessionError::Malformed);
    }
    auto hello = read_hello(kViewerHelloType, viewer_hello);
    if (!hello) {
        return std::unexpected(hello.error());
    }
    // The key comes from the hello itself, so this proves that the sender holds that key, not who
    // the sender is. The caller gets the key back in viewer_key.
    if (!verify_signature(hello->key, viewer_transcript(host_id, hello->key, hello->spake_message),
                          hello->signature)) {
        return std::unexpected(SessionError::BadSignature);
    }
    auto spake = spake2::State::start(spake2::Side::B, text_bytes(password),
                                      viewer_identity(host_id), host_identity(host_id));
    if (!spake) {
        return std::unexpected(SessionError::Crypto);
    }
    auto secret = spake->finish(hello->spake_message);
    if (!secret) {
        return std::unexpected(SessionError::BadPassword);
    }
    auto keys = derive_channel_keys(host_id, *secret);
    crypto::secure_zero(*secret);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    const PublicKey& host_key = host.public_key();
    // Must come from the same state that produced the secret; a message from a fresh state would
    // lead the viewer to a different secret.
    const spake2::Message& host_message = spake->message();
    const Signature signature =
        host.sign(host_transcript(host_id, hello->key, hello->spake_message, host_message));
    return RespondedHandshake{make_session(*keys, SessionRole::Host, host_key),
                              write_hello(kHostHelloType, host_key, signature, host_message),
                              hello->key};
}

}  // namespace kestrum::protocol
