#!/usr/bin/env python3
"""A name server over TCP for the resolver tests, with replies a real server
would not send. Listens on 127.0.0.1, prints its port on the first line of
standard output, serves until standard input closes.

The first label of the question name picks the reply:
  order      MX 10 mx10, 20 first20, 20 second20 (time to live 100, 200, 300)
  labelptr   MX 5 whose exchange is the label "mail" and a pointer to the question name
  anyaftermx no answers for MX, AAAA and A; for ANY an MX record, then an A record
  aonly      no answers for MX, one AAAA record, two A records (the last one wins)
  wrongid    a correct answer under another id
  question   a correct answer to another question name
  notreply   the query itself sent back (the response bit clear)
  truncated  announces 200 bytes and sends 30, then closes
  short      a message of 5 bytes
  loop       MX whose exchange is a pointer to itself
  outside    MX whose exchange points past the message
  overrun    an answer whose data length runs past the message
  longname   MX whose exchange is 300 bytes of labels
  servfail   response code 2 for every type
  unsorted   MX 30, 10, an A record, 20, 10 (time to live 90, 80, 5, 70, 95)
  nullmx     MX 0 whose exchange is the root
  anything else: the connection is closed without a reply
"""
import socket
import struct
import sys
import threading


def encode(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def header(qid, flags, qd, an):
    return struct.pack(">HHHHHH", qid, flags, qd, an, 0, 0)


def rr(owner, rtype, ttl, data):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(data)) + data


def mx(pref, exchange):
    return struct.pack(">H", pref) + exchange


POINTER_TO_QUESTION = b"\xc0\x0c"


def reply(query):
    qid, flags, qd = struct.unpack(">HHH", query[:6])
    # question: name labels up to zero byte, then type and class
    pos = 12
    labels = []
    while query[pos] != 0:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    pos += 1
    qtype, qclass = struct.unpack(">HH", query[pos:pos + 4])
    question = query[12:pos + 4]
    name = ".".join(labels)
    mode = labels[0].lower() if labels else ""
    ok = 0x8180

    def answer(records, rflags=ok, rid=qid, q=question):
        return header(rid, rflags, 1, len(records)) + q + b"".join(records)

    if mode == "order":
        if qtype != 15:
            return answer([])
        return answer([
            rr(POINTER_TO_QUESTION, 15, 100, mx(10, encode("mx10." + name))),
            rr(POINTER_TO_QUESTION, 15, 200, mx(20, encode("first20." + name))),
            rr(POINTER_TO_QUESTION, 15, 300, mx(20, encode("second20." + name))),
        ])
    if mode == "labelptr":
        if qtype != 15:
            return answer([])
        return answer([rr(POINTER_TO_QUESTION, 15, 60, mx(5, b"\x04mail" + POINTER_TO_QUESTION))])
    if mode == "anyaftermx":
        if qtype != 255:
            return answer([])
        return answer([
            rr(POINTER_TO_QUESTION, 15, 60, mx(10, encode("mx." + name))),
            rr(POINTER_TO_QUESTION, 1, 70, bytes([192, 0, 2, 99])),
        ])
    if mode == "aonly":
        if qtype == 28:
            return answer([rr(POINTER_TO_QUESTION, 28, 60, bytes(16))])
        if qtype == 1:
            return answer([
                rr(POINTER_TO_QUESTION, 1, 60, bytes([192, 0, 2, 1])),
                rr(POINTER_TO_QUESTION, 1, 61, bytes([192, 0, 2, 2])),
            ])
        return answer([])
    if mode == "unsorted":
        if qtype != 15:
            return answer([])
        return answer([
            rr(POINTER_TO_QUESTION, 15, 90, mx(30, encode("c30." + name))),
            rr(POINTER_TO_QUESTION, 15, 80, mx(10, encode("a10." + name))),
            rr(POINTER_TO_QUESTION, 1, 5, bytes([192, 0, 2, 3])),
            rr(POINTER_TO_QUESTION, 15, 70, mx(20, b"\x03b20" + POINTER_TO_QUESTION)),
            rr(POINTER_TO_QUESTION, 15, 95, mx(10, encode("second10." + name))),
        ])
    if mode == "nullmx":
        if qtype != 15:
            return answer([])
        return answer([rr(POINTER_TO_QUESTION, 15, 60, mx(0, b"\x00"))])
    good = [rr(POINTER_TO_QUESTION, 15, 60, mx(10, encode("mx." + name)))]
    if mode == "wrongid":
        return answer(good, rid=(qid + 1) & 0xFFFF)
    if mode == "question":
        return answer(good, q=encode("other.test") + struct.pack(">HH", qtype, qclass))
    if mode == "notreply":
        return query
    if mode == "short":
        return b"\x00\x01\x02\x03\x04"
    if mode == "loop":
        # The exchange name sits right after the preference; point at itself.
        start = 12 + len(question) + 2 + 10 + 2
        return answer([rr(POINTER_TO_QUESTION, 15, 60, mx(10, struct.pack(">H", 0xC000 | start)))])
    if mode == "outside":
        return answer([rr(POINTER_TO_QUESTION, 15, 60, mx(10, b"\xc3\xff"))])
    if mode == "overrun":
        return answer([POINTER_TO_QUESTION + struct.pack(">HHIH", 1, 1, 60, 400) + bytes([192, 0, 2, 5])])
    if mode == "longname":
        return answer([rr(POINTER_TO_QUESTION, 15, 60, mx(10, encode(".".join(["a" * 60] * 5))))])
    if mode == "servfail":
        return answer([], rflags=0x8182)
    return None


def recvall(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn):
    with conn:
        while True:
            prefix = recvall(conn, 2)
            if prefix is None:
                return
            query = recvall(conn, struct.unpack(">H", prefix)[0])
            if query is None:
                return
            labels = query[13:13 + query[12]].decode(errors="replace").lower()
            if labels == "truncated":
                conn.sendall(struct.pack(">H", 200) + bytes(30))
                return
            message = reply(query)
            if message is None:
                return
            conn.sendall(struct.pack(">H", len(message)) + message)


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
