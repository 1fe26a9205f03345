#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid inputs of each format.

reassembly_fuzz: slot byte, size byte, then records of a u16 length and a packet.
stream_fuzz: mode byte, split sizes ending in 0, then a TCP byte stream.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(video, audio, seconds, seed):
    header = struct.pack('<HHHHIIIHBB', 0x100 + seed, 0x200 + seed, 7, 0, seconds, video, 0,
                         audio, 0, 0)
    body = bytes((i * 31 + seed) & 0xFF for i in range(video + audio))
    return header + body


def packet(frame_id, frame_length, index, count, payload):
    head = struct.pack('<IIBBBBH', frame_id, frame_length, 0, index & 0xFF, count & 0xFF,
                       ((index >> 8) << 4) | ((count >> 8) & 0x0F), len(payload))
    return head + payload


def packets_of(frame_id, data, stride, order=None):
    count = (len(data) + stride - 1) // stride
    out = [packet(frame_id, len(data), i, count, data[i * stride:(i + 1) * stride])
           for i in range(count)]
    return [out[i] for i in (order or range(count))]


def reassembly_seed(slot_byte, size_byte, pkts):
    return bytes([slot_byte, size_byte]) + b''.join(struct.pack('<H', len(p)) + p for p in pkts)


class Stream:
    def __init__(self):
        self.data = b''
        self.seq = 1

    def payload(self, payload):
        self.data += struct.pack('<HHII', 0x1234, len(payload), 0, self.seq) + payload
        self.seq += 1

    def frames(self, run, chunk):
        for i in range(0, len(run), chunk):
            self.payload(run[i:i + chunk])

    def marker(self, end_word, length=80):
        body = bytearray(b'\x5a' * length)
        body[65:69] = struct.pack('<I', end_word)
        body[69:73] = struct.pack('<I', 0)
        self.data += struct.pack('<HHII', 0x1234, length, 0, 0) + bytes(body)
        self.seq = 1


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def main():
    f1 = bytes(10) + frame(300, 20, 1000, 1)
    f2 = bytes(10) + frame(2000, 0, 1001, 2)
    write('reassembly_fuzz', 'in_order', reassembly_seed(4, 40, packets_of(1, f1, 100)))
    write('reassembly_fuzz', 'last_first',
          reassembly_seed(2, 40, packets_of(2, f2, 700, [2, 0, 1])))
    write('reassembly_fuzz', 'interleaved',
          reassembly_seed(1, 30, packets_of(3, f1, 120) + packets_of(4, f2, 1400)))
    write('reassembly_fuzz', 'short_frame', reassembly_seed(0, 0, packets_of(5, bytes(30), 30)))

    s = Stream()
    s.frames(frame(100, 10, 1000, 1) + frame(60, 0, 1001, 2), 50)
    s.payload(b'')
    s.marker(1)
    s.frames(frame(200, 0, 1002, 3), 1400)
    s.marker(0, 90)
    write('stream_fuzz', 'frames_and_markers', bytes([1, 7, 13, 64, 0]) + s.data)
    write('stream_fuzz', 'one_buffer', bytes([1, 255, 0]) + s.data)
    t = Stream()
    t.frames(frame(3000, 100, 1000, 4), 1000)
    write('stream_fuzz', 'big_frame', bytes([2, 5, 200, 0]) + t.data)


if __name__ == '__main__':
    main()
