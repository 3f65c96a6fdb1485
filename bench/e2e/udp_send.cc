// Sends the lines of a file as UDP datagrams at a steady rate, for bench/e2e/network.sh.
//
// usage: skarvel-udp-send HOST:PORT FILE COUNT RATE
//
// Sends COUNT datagrams (the file's lines, from the start again when it runs out) at RATE a
// second, paced in slices of a millisecond with sendmmsg, and prints "sent <n> in <s> s (<r>/s)".
// A sender that cannot keep the rate shows it in the rate it prints.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT FILE COUNT RATE\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  const size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.substr(colon + 1).c_str())));
  if (colon == std::string::npos ||
      inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  std::vector<std::string> lines;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) {
    std::fprintf(stderr, "no lines in %s\n", argv[2]);
    return 2;
  }
  const long count = std::atol(argv[3]);
  const double rate = std::atof(argv[4]);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    return 1;
  }
  const size_t per_slice = std::max<size_t>(1, static_cast<size_t>(rate / 1000));
  std::vector<iovec> iov(per_slice);
  std::vector<mmsghdr> msgs(per_slice);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  while (sent < count) {
    const size_t n = std::min<size_t>(per_slice, static_cast<size_t>(count - sent));
    for (size_t i = 0; i < n; ++i) {
      std::string& l = lines[static_cast<size_t>(sent + static_cast<long>(i)) % lines.size()];
      iov[i] = {l.data(), l.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < n) {
      int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r <= 0) continue;  // a full send buffer: try again
      done += static_cast<size_t>(r);
    }
    sent += static_cast<long>(n);
    const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
    std::this_thread::sleep_until(
        std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %ld in %.2f s (%.0f/s)\n", sent, took, static_cast<double>(sent) / took);
  return 0;
}
