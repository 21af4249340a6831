"""A resolver for the namespace tests: answers every question over UDP and TCP and records
it as one JSON line in a log file ({"name": "printer", "type": 1, "from": "10.201.7.1",
"transport": "udp"}).

    fake_resolver.py LISTEN_HOST LOG A_ADDRESS

A questions get A_ADDRESS, MX questions "10 mail.<name>", PTR questions "host.lan", TXT
questions 20 strings of 200 bytes (about 4 KiB: over UDP it is truncated to the question
with TC set unless the question's EDNS size takes it, as a real resolver does); others
an empty answer. Prints "serving" once bound.
"""
import json
import socket
import struct
import sys
import threading

LOG_LOCK = threading.Lock()


def read_name(data, at):
    labels = []
    while data[at]:
        labels.append(data[at + 1:at + 1 + data[at]].decode(errors="replace"))
        at += 1 + data[at]
    return ".".join(labels), at + 1


def encode_name(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"


def edns_size(query, at):
    """The EDNS payload size of the question's OPT record, 512 without one."""
    _, _, _, arcount = struct.unpack(">HHHH", query[4:12])
    if arcount and len(query) >= at + 11 and query[at] == 0 and query[at + 1:at + 3] == b"\x00\x29":
        return max(512, struct.unpack(">H", query[at + 3:at + 5])[0])
    return 512


def answer(query, a_address, udp):
    qid, flags = struct.unpack(">HH", query[:4])
    name, at = read_name(query, 12)
    qtype, qclass = struct.unpack(">HH", query[at:at + 4])
    question = query[12:at + 4]
    if qtype == 1:
        records = [socket.inet_aton(a_address)]
    elif qtype == 15:
        records = [struct.pack(">H", 10) + encode_name("mail." + name)]
    elif qtype == 12:
        records = [encode_name("host.lan")]
    elif qtype == 16:
        records = [bytes([200]) + bytes([65 + i]) * 200 for i in range(20)]
    else:
        records = []
    body = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", qtype, qclass, 30, len(r)) + r for r in records)
    head = struct.pack(">HHHHHH", qid, 0x8180 | (flags & 0x0100), 1, len(records), 0, 0)
    reply = head + question + body
    if udp and len(reply) > edns_size(query, at + 4):
        reply = struct.pack(">HHHHHH", qid, 0x8380 | (flags & 0x0100), 1, 0, 0, 0) + question
    return name, qtype, reply


def record(out, name, qtype, source, transport):
    with LOG_LOCK:
        out.write(json.dumps({"name": name, "type": qtype, "from": source, "transport": transport}) + "\n")
        out.flush()


def serve_tcp(listener, out, a_address):
    while True:
        conn, source = listener.accept()
        threading.Thread(target=tcp_conn, args=(conn, source, out, a_address), daemon=True).start()


def tcp_conn(conn, source, out, a_address):
    with conn:
        data = b""
        while True:
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = conn.recv(65535)
                if not chunk:
                    return
                data += chunk
            length = struct.unpack(">H", data[:2])[0]
            query, data = data[2:2 + length], data[2 + length:]
            try:
                name, qtype, reply = answer(query, a_address, udp=False)
            except (IndexError, struct.error):
                return
            record(out, name, qtype, source[0], "tcp")
            conn.sendall(struct.pack(">H", len(reply)) + reply)


def main():
    host, log, a_address = sys.argv[1], sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 53))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 53))
    listener.listen(16)
    out = open(log, "a")
    threading.Thread(target=serve_tcp, args=(listener, out, a_address), daemon=True).start()
    print("serving", flush=True)
    while True:
        query, source = s.recvfrom(4096)
        try:
            name, qtype, reply = answer(query, a_address, udp=True)
        except (IndexError, struct.error):
            continue
        record(out, name, qtype, source[0], "udp")
        s.sendto(reply, source)


if __name__ == "__main__":
    main()
