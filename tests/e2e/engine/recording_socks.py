"""A SOCKS5 server (no authentication; CONNECT and UDP ASSOCIATE) that records every
request as one JSON line in a log file, for checks of what the engine asks the proxy:
{"cmd": "connect", "host": "download.test", "atyp": 3, "port": 5001},
{"cmd": "associate"} for each UDP ASSOCIATE, and {"cmd": "udp", "host": "10.77.0.53",
"atyp": 1, "port": 53} for each datagram relayed.

    recording_socks.py LISTEN_HOST LISTEN_PORT LOG [NAME=ADDRESS ...]

NAME=ADDRESS pairs resolve host names without any system resolver (the test's names
exist nowhere else). Prints "listening" once it accepts connections.
"""
import asyncio
import ipaddress
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench", "engine"))
from socks_server import pipe  # noqa: E402

HOSTS = {}
LOG = None


def record(**entry):
    LOG.write(json.dumps(entry) + "\n")
    LOG.flush()


def resolve(host):
    if host in HOSTS:
        return HOSTS[host]
    return socket.getaddrinfo(host, None)[0][4][0]


def read_address(data, at):
    """(host, atyp, port, next offset) of a SOCKS address at `at`, or None when truncated."""
    atyp = data[at]
    if atyp == 1:
        end = at + 1 + 4
        host = str(ipaddress.IPv4Address(data[at + 1:end]))
    elif atyp == 4:
        end = at + 1 + 16
        host = str(ipaddress.IPv6Address(data[at + 1:end]))
    elif atyp == 3:
        end = at + 2 + data[at + 1]
        host = data[at + 2:end].decode()
    else:
        return None
    if len(data) < end + 2:
        return None
    return host, atyp, int.from_bytes(data[end:end + 2], "big"), end + 2


def address_bytes(host, port):
    ip = ipaddress.ip_address(host)
    return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed + port.to_bytes(2, "big")


class Relay(asyncio.DatagramProtocol):
    """One association: datagrams from the client go out, answers come back wrapped."""

    def __init__(self):
        self.client = None
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if self.client is None or addr == self.client:
            self.client = addr
            parsed = read_address(data, 3) if len(data) > 4 and data[2] == 0 else None
            if not parsed:
                return
            host, atyp, port, at = parsed
            record(cmd="udp", host=host, atyp=atyp, port=port)
            try:
                self.transport.sendto(data[at:], (resolve(host), port))
            except OSError:
                pass
            return
        # An answer from a destination: back to the client, naming its source.
        self.transport.sendto(b"\x00\x00\x00" + address_bytes(addr[0], addr[1]) + data, self.client)


async def handle(reader, writer):
    try:
        head = await reader.readexactly(2)
        await reader.readexactly(head[1])
        writer.write(b"\x05\x00")
        request = await reader.readexactly(4)
        if request[3] == 1:
            address = await reader.readexactly(4)
        elif request[3] == 4:
            address = await reader.readexactly(16)
        elif request[3] == 3:
            length = await reader.readexactly(1)
            address = length + await reader.readexactly(length[0])
        else:
            writer.close()
            return
        host, atyp, port, _ = read_address(request + address + await reader.readexactly(2), 3)
        if request[1] == 1:
            record(cmd="connect", host=host, atyp=atyp, port=port)
            try:
                up_reader, up_writer = await asyncio.open_connection(resolve(host), port)
            except OSError:
                writer.write(b"\x05\x05\x00\x01" + bytes(6))
                writer.close()
                return
            writer.write(b"\x05\x00\x00\x01" + bytes(6))
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        elif request[1] == 3:
            record(cmd="associate")
            local = writer.get_extra_info("sockname")
            transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(Relay, local_addr=(local[0], 0))
            bound = transport.get_extra_info("sockname")
            writer.write(b"\x05\x00\x00" + address_bytes(bound[0], bound[1]))
            await reader.read()  # the association lasts as long as this connection
            transport.close()
            writer.close()
        else:
            writer.write(b"\x05\x07\x00\x01" + bytes(6))
            writer.close()
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        writer.close()


async def main():
    global LOG
    host, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    for pair in sys.argv[4:]:
        name, address = pair.split("=", 1)
        HOSTS[name] = address
    LOG = open(log, "a")
    server = await asyncio.start_server(handle, host, port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
