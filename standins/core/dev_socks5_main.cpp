// dev_socks5: serves the development core's SOCKS5 proxy from the command line.
//   dev_socks5 --listen 127.0.0.1:PORT [--bind-out ADDR] [--record FILE] [--host NAME=ADDR]...
// --record appends one line per request ("connect host:port", "udp host:port").
// Prints "listening <port>" once ready and serves until SIGINT or SIGTERM.
// Native (Linux) only: the Windows build serves the same server from core.dll.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "standins/core/socks5_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Development SOCKS5 proxy"};
  std::string listen = "127.0.0.1:1080";
  std::string bind_out;
  app.add_option("--listen", listen, "address:port to listen on ([v6]:port for IPv6)");
  app.add_option("--bind-out", bind_out, "local address for outgoing connections");
  std::vector<std::string> hosts;
  app.add_option("--host", hosts, "NAME=ADDRESS answered without the system resolver (repeatable)");
  std::string record;
  app.add_option("--record", record, "file to append each request's destination to");
  CLI11_PARSE(app, argc, argv);

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "dev_socks5: --listen needs address:port\n";
    return 1;
  }
  vexa::devcore::ServerOptions options;
  options.listen_address = listen.substr(0, colon);
  if (options.listen_address.size() > 2 && options.listen_address.front() == '[')
    options.listen_address = options.listen_address.substr(1, options.listen_address.size() - 2);
  try {
    int port = std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    options.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    std::cerr << "dev_socks5: bad port in " << listen << "\n";
    return 1;
  }
  if (!bind_out.empty()) options.bind_out = bind_out;
  for (const auto& h : hosts) {
    const auto eq = h.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "dev_socks5: --host needs NAME=ADDRESS\n";
      return 1;
    }
    options.hosts[h.substr(0, eq)] = h.substr(eq + 1);
  }
  std::ofstream record_file;
  if (!record.empty()) {
    record_file.open(record, std::ios::app);
    if (!record_file) {
      std::cerr << "dev_socks5: cannot open " << record << "\n";
      return 1;
    }
    options.on_request = [&record_file](const std::string& line) { record_file << line << std::endl; };
  }

  // Block the stop signals before the server thread starts so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = vexa::devcore::Server::Start(options);
  if (!server) {
    std::cerr << "dev_socks5: " << server.error().message << "\n";
    return 1;
  }
  std::cout << "listening " << (*server)->port() << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->Stop();
  return 0;
}
