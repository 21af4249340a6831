"""A resolver for the namespace tests: answers every question over UDP and records it as
one JSON line in a log file ({"name": "printer", "type": 1, "from": "10.201.7.1"}).

    fake_resolver.py LISTEN_HOST LOG A_ADDRESS

A questions get A_ADDRESS, MX questions "10 mail.<name>", PTR questions "host.lan";
others an empty answer. Prints "serving" once bound.
"""
import json
import socket
import struct
import sys


def read_name(data, at):
    labels = []
    while data[at]:
        labels.append(data[at + 1:at + 1 + data[at]].decode(errors="replace"))
        at += 1 + data[at]
    return ".".join(labels), at + 1


def encode_name(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"


def answer(query, a_address):
    qid, flags = struct.unpack(">HH", query[:4])
    name, at = read_name(query, 12)
    qtype, qclass = struct.unpack(">HH", query[at:at + 4])
    question = query[12:at + 4]
    if qtype == 1:
        rdata = socket.inet_aton(a_address)
    elif qtype == 15:
        rdata = struct.pack(">H", 10) + encode_name("mail." + name)
    elif qtype == 12:
        rdata = encode_name("host.lan")
    else:
        rdata = None
    head = struct.pack(">HHHHHH", qid, 0x8180 | (flags & 0x0100), 1, 1 if rdata else 0, 0, 0)
    record = b"\xc0\x0c" + struct.pack(">HHIH", qtype, qclass, 30, len(rdata)) + rdata if rdata else b""
    return name, qtype, head + question + record


def main():
    host, log, a_address = sys.argv[1], sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 53))
    out = open(log, "a")
    print("serving", flush=True)
    while True:
        query, source = s.recvfrom(4096)
        try:
            name, qtype, reply = answer(query, a_address)
        except (IndexError, struct.error):
            continue
        out.write(json.dumps({"name": name, "type": qtype, "from": source[0]}) + "\n")
        out.flush()
        s.sendto(reply, source)


if __name__ == "__main__":
    main()
