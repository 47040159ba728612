// A listening socket on the loopback that accepts connections and never
// sends a byte, then closes everything after its hold time (or when it is
// destroyed), so a client's blocked read always ends. Url() is empty when no
// socket could be set up. Its own thread accepts; the test thread owns it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ostrelix::test {

class TSilentLoopbackServer {
public:
  explicit TSilentLoopbackServer(std::chrono::milliseconds AHoldTime) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (FSocket < 0 ||
        bind(FSocket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 ||
        listen(FSocket, 4) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
      return;
    FUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(Address.sin_port));
    FThread = std::thread([this, AHoldTime] { Serve(AHoldTime); });
  }
  ~TSilentLoopbackServer() {
    FStop = true;
    if (FThread.joinable())
      FThread.join();
    if (FSocket >= 0)
      close(FSocket);
  }
  TSilentLoopbackServer(const TSilentLoopbackServer &) = delete;
  TSilentLoopbackServer &operator=(const TSilentLoopbackServer &) = delete;
  const std::string &Url() const { return FUrl; }

private:
  void Serve(std::chrono::milliseconds AHoldTime) {
    std::vector<int> Clients;
    const auto Deadline = std::chrono::steady_clock::now() + AHoldTime;
    while (!FStop && std::chrono::steady_clock::now() < Deadline) {
      pollfd Poll{FSocket, POLLIN, 0};
      if (poll(&Poll, 1, 50) > 0) {
        const int Client = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client >= 0)
          Clients.push_back(Client);
      }
    }
    for (int Client : Clients)
      close(Client);
    shutdown(FSocket, SHUT_RDWR);
  }

  int FSocket = -1;
  std::string FUrl;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

} // namespace ostrelix::test
