"""A name server for the tests, in plain Python: UDP and TCP on port 53 of a
127/8 address, answering each question as the test tells it.

    server = NameServer('127.53.7.1', handler)   # handler(query) -> list of replies
    server.close()

A reply is (bytes, sender): sender None sends from the server's own socket,
else from the given bound socket (a forger). `query` is a Query with the id,
name, type, the raw datagram, the client's address, the buffer its EDNS0
record offers (None without one) and whether it came over TCP. A reply
longer than a datagram may carry (512 bytes, or what EDNS0 offered) goes
out truncated: its header with TC set and the question alone, as a real
server's would.
"""

import socket
import struct
import threading


def test_address(slot):
    """A 127/8 address of this test run: distinct per process and slot, so
    runs side by side do not meet."""
    import os
    return '127.53.%d.%d' % (os.getpid() % 250 + 1, slot)


def encode_name(name):
    out = b''
    for label in name.rstrip('.').split('.'):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b'\0'


def rr(name, rtype, data, ttl=300, rclass=1):
    """One resource record; `data` is bytes, a dotted quad for A, a name for
    CNAME/PTR/NS, (preference, host) for MX, or a text for TXT (in strings of
    255 bytes)."""
    if rtype == 1 and isinstance(data, str):
        data = socket.inet_aton(data)
    elif rtype in (2, 5, 12) and isinstance(data, str):
        data = encode_name(data)
    elif rtype == 15 and isinstance(data, tuple):
        data = struct.pack('>H', data[0]) + encode_name(data[1])
    elif rtype == 16 and isinstance(data, str):
        data = b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255].encode() for i in range(0, len(data), 255))
    raw = encode_name(name) if isinstance(name, str) else name
    return raw + struct.pack('>HHIH', rtype, rclass, ttl, len(data)) + data


class Query:
    def __init__(self, datagram, client, tcp=False):
        self.raw = datagram
        self.client = client
        self.tcp = tcp
        self.id = struct.unpack('>H', datagram[:2])[0]
        pos, labels = 12, []
        while datagram[pos]:
            n = datagram[pos]
            labels.append(datagram[pos + 1:pos + 1 + n].decode('ascii', 'replace'))
            pos += 1 + n
        self.name = '.'.join(labels)
        self.question = datagram[12:pos + 5]
        self.type = struct.unpack('>H', datagram[pos + 1:pos + 3])[0]
        opt = datagram[pos + 5:pos + 16]  # an OPT record: root name, type 41, the size as its class
        self.edns = (struct.unpack('>H', opt[3:5])[0]
                     if struct.unpack('>H', datagram[10:12])[0] == 1 and opt[:3] == b'\0\0\x29' else None)

    def room(self):
        """The longest reply a datagram may carry to this query."""
        return max(512, self.edns or 0)


def truncated(reply):
    """What a server sends when `reply` does not fit: TC set, the question alone."""
    pos = 12
    while reply[pos]:
        pos += 1 + reply[pos]
    return reply[:2] + bytes([reply[2] | 0x02, reply[3]]) + struct.pack('>HHHH', 1, 0, 0, 0) + reply[12:pos + 5]


def response(query, answers=(), authority=(), additional=(), rcode=0, qid=None, question=None,
             counts=None, tc=False):
    """The reply to `query`: its identifier and question unless told
    otherwise; `counts` overrides the record counts (to lie about them)."""
    flags = 0x8180 | rcode | (0x0200 if tc else 0)
    question = query.question if question is None else question
    counts = counts or (len(answers), len(authority), len(additional))
    header = struct.pack('>HHHHHH', query.id if qid is None else qid, flags, 1, *counts)
    return header + question + b''.join(answers) + b''.join(authority) + b''.join(additional)


def question_for(name, rtype=1):
    return encode_name(name) + struct.pack('>HH', rtype, 1)


class NameServer:
    def __init__(self, address, handler):
        self.address = address
        self.handler = handler
        self.queries = []
        family = socket.AF_INET6 if ':' in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 53))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self._stop = False
        self._threads = [threading.Thread(target=self._serve, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    def _serve(self):
        while not self._stop:
            try:
                data, client = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                query = Query(data, client)
            except (IndexError, UnicodeError):
                continue
            self.queries.append(query)
            for reply, sender in self.handler(query) or ():
                (sender or self.sock).sendto(reply if len(reply) <= query.room() else truncated(reply), client)

    def _serve_tcp(self):
        """One question a connection, each message behind its two-byte length."""
        while not self._stop:
            try:
                conn, client = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    data = b''
                    while len(data) < 2 or len(data) < 2 + struct.unpack('>H', data[:2])[0]:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    query = Query(data[2:], client, tcp=True)
                except (OSError, IndexError, UnicodeError, struct.error):
                    continue
                self.queries.append(query)
                for reply, _ in self.handler(query) or ():
                    conn.sendall(struct.pack('>H', len(reply)) + reply)

    def asked(self, name):
        return [q for q in self.queries if q.name.lower() == name.lower()]

    def close(self):
        self._stop = True
        for t in self._threads:
            t.join(5)
        self.sock.close()
        self.listener.close()
