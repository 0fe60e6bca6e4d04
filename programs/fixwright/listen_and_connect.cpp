/*
 * Runs one side of a TCP connection test with blocking calls on the calling thread. The listener
 * serves clients one after another, while the connecting side makes a single read and returns.
 */
#include "listen_and_connect.h"

#include <iostream>
#include <utility>  // boost::asio needs std::exchange declared first

#include <boost/asio.hpp>

#include "vorn/utility.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vorn::fixwright {

CListenAndConnect::CListenAndConnect(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")) {}

void CListenAndConnect::run(bool listen, const std::string& address, std::uint16_t port) {
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  if (listen) {
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    // Must be set before bind; it lets a restarted listener take a port whose old connections
    // still linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) throw boost::system::system_error(ec, "accept");
      const auto peer = socket.remote_endpoint(ec);
      std::cout << "[remote addr]=" << peer.address().to_string() << " [remote port]=" << peer.port()
                << std::endl;
      asio::write(socket, asio::buffer(kGreeting, kGreetingSize), ec);
      if (ec) throw boost::system::system_error(ec, "send");
    }
  }
  // Reached only when connecting, since the loop above is left by exception alone.
  tcp::socket socket(io);
  socket.connect(endpoint);
  char received[256] = {};
  boost::system::error_code ec;
  const std::size_t n = socket.read_some(asio::buffer(received), ec);
  // End of file is no error here: a peer that closes without sending gives n = 0, and nothing is
  // printed.
  if (ec && ec != asio::error::eof) throw boost::system::system_error(ec, "receive");
  if (n > 0) std::cout << "[recv data]=" << std::string(received, n) << std::endl;
  socket.close();
}

}  // namespace vorn::fixwright
