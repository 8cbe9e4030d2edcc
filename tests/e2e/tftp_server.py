#!/usr/bin/env python3
"""A small read-only TFTP server for tests and the demo.

tftp_server.py DIR [--addr 127.0.0.1] [--port 69] [--idle SEC] [--ready FILE]

Serves the files of DIR (octet or netascii read requests, the blksize and tsize options), one
transfer at a time, and ends by itself after SEC seconds without a request (default 60).
Run it inside a network namespace of its own when it binds port 69."""
import argparse
import os
import socket
import struct
import sys

RRQ, DATA, ACK, ERROR, OACK = 1, 3, 4, 5, 6


def send_file(sock_main, peer, path, options):
    blksize = 512
    reply_opts = {}
    if "blksize" in options:
        try:
            blksize = max(8, min(65464, int(options["blksize"])))
            reply_opts["blksize"] = str(blksize)
        except ValueError:
            pass
    size = os.path.getsize(path)
    if "tsize" in options:
        reply_opts["tsize"] = str(size)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sock_main.getsockname()[0], 0))
    sock.settimeout(2.0)

    def exchange(packet, want_block):
        for _ in range(8):
            sock.sendto(packet, peer)
            while True:
                try:
                    data, addr = sock.recvfrom(65536)
                except socket.timeout:
                    break
                if addr != peer or len(data) < 4:
                    continue
                op, blk = struct.unpack("!HH", data[:4])
                if op == ACK and blk == want_block:
                    return True
                if op == ERROR:
                    return False
        return False

    with open(path, "rb") as f:
        if reply_opts:
            oack = struct.pack("!H", OACK) + b"".join(
                k.encode() + b"\0" + v.encode() + b"\0" for k, v in reply_opts.items())
            if not exchange(oack, 0):
                return
        block = 1
        while True:
            chunk = f.read(blksize)
            if not exchange(struct.pack("!HH", DATA, block & 0xFFFF) + chunk, block & 0xFFFF):
                return
            if len(chunk) < blksize:
                return
            block += 1
    sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=69)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--ready")
    args = ap.parse_args()
    root = os.path.realpath(args.dir)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.addr, args.port))
    sock.settimeout(args.idle)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except socket.timeout:
            return 0
        if len(data) < 4 or struct.unpack("!H", data[:2])[0] != RRQ:
            continue
        fields = data[2:].split(b"\0")
        name = fields[0].decode(errors="replace")
        opts = {}
        rest = [x.decode(errors="replace") for x in fields[2:]]
        for i in range(0, len(rest) - 1, 2):
            opts[rest[i].lower()] = rest[i + 1]
        path = os.path.realpath(os.path.join(root, name.lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            sock.sendto(struct.pack("!HH", ERROR, 1) + b"File not found\0", peer)
            continue
        send_file(sock, peer, path, opts)


if __name__ == "__main__":
    sys.exit(main())
