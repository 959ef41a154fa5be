// A relay stand-in for the window tests: it accepts every connection and never answers, as a
// relay or host that stopped answering looks to the viewer.
#pragma once

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

namespace kestrum::viewer::testing {

// Listens on 127.0.0.1 on a thread of its own; counts the connections it accepted and those the
// viewer has closed.
class SilentRelay {
  public:
    SilentRelay() {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;
    ~SilentRelay() {
        io_.stop();
        thread_.join();
    }

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    int accepted() const { return accepted_; }
    int closed() const { return closed_; }

  private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::array<std::uint8_t, 256> buffer{};
    };

    void accept() {
        auto connection = std::make_shared<Connection>(io_);
        acceptor_.async_accept(connection->socket, [this, connection](std::error_code error) {
            if (error) {
                return;
            }
            ++accepted_;
            read_on(connection);
            accept();
        });
    }
    // What the viewer sends (Hello, Connect) is read and dropped until it closes.
    void read_on(std::shared_ptr<Connection> connection) {
        connection->socket.async_read_some(asio::buffer(connection->buffer),
                                           [this, connection](std::error_code error, std::size_t) {
                                               if (error) {
                                                   ++closed_;
                                                   return;
                                               }
                                               read_on(connection);
                                           });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace kestrum::viewer::testing
