#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are committed; run this again only to change them. Inputs of the
lines and remote targets are read by fuzz_input.h: a text ends at a single
backslash (a doubled one stands for itself), a number is one byte.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('latin-1')
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(data)


def text(s):
    return s.replace(b'\\', b'\\\\') + b'\\'


# ---- parse: configuration texts ----
write('parse', 'basic', '[net]\nport = 80\nname = a b \n\n[log]\nconfig = 1\n\n')
write('parse', 'line_ends', '[s]\r\na=1\r\nb=2\n\rc=3\rd=4\r\r\ne=5\n\nf=6')
write('parse', 'headers', '[a] x\nk=v\n[ a b ]\nk=v\n[a]]\nk2=v\n[[a]\n[a/b]\n[a] /x\n [a]\n'
      '[]\nk=lost\n[z]\nk=kept\n')
write('parse', 'entries', '[s]\nk=v\nk2 = v\nk3 =  v\nk4 = v  \n  k5  = v\n\tk6 = v\nk7 = a=b\n'
      'k8 = a/b\na/b = v\n= v\nk9 =\nk10 = \nk = dup\n')
write('parse', 'value_limits', '[s]\nk255 = ' + 'v' * 255 + '\nk256 = ' + 'v' * 256 + '\n')
write('parse', 'long_line', '[s]\nk=' + 'x' * 1100 + '\nafter=1\n' + 'k' * 1021 + '=v\n' +
      'q' * 1019 + '=  v\n')
write('parse', 'bracket_key', '[s]\n  [t] = 1\nk = 2\n  [u = 3\nm = 4\n')
write('parse', 'comments', '[s]\n;c = 1\n# no equals\n#k=v\n\xef\xbb\xbf[bom]\n')
write('parse', 'nul_inside', '[s]\nk=v\n\x00[t]\nk=w\n')
write('parse', 'long_section', '[' + 's' * 1021 + ']\nk=v\n[' + 's' * 1022 + ']\nk=w\n')

# ---- lines: the file's bytes, then operations ----
# 0 read(line) 1 bounded read(line, capacity) 2 size 3 append(text, offset: 4 bytes)
# 4 close 5 flush 6 copy 7 save_cfg_file; a line number byte b means -3 + b % 28.
def line(n):
    return bytes([(n + 3) % 28])


def lines(name, content, ops):
    write('lines', name, text(content) + ops)


lines('ends', b'a\r\nb\n\rc\rd\ne\r\rf\n\ng\x00h\ni',
      b''.join(b'\x00' + line(n) for n in (0, 1, -1, -1, 5, 9, 20)))
lines('bounded', b'0123456789\nabc\n',
      b'\x01' + line(0) + b'\x04' + b'\x01' + line(-1) + b'\x02' + b'\x01' + line(0) + b'\x00')
lines('write_between', b'l0\nl1\nl2\nl3\nl4\n',
      b'\x00' + line(3) + b'\x03' + text(b'more\nlines\n') + b'\x00\x00\x00\x00' +
      b'\x00' + line(-1) + b'\x02\x05\x00' + line(-1) + b'\x06\x00' + line(-1) + b'\x04\x00' +
      line(0) + b'\x07')
lines('empty', b'', b'\x02\x00' + line(0) + b'\x03' + text(b'x') + b'\x00\x00\x00\x01\x00' +
      line(0) + b'\x04\x05')
lines('backslash', b'a\\b\r\n\\\\\n', b'\x00' + line(0) + b'\x00' + line(-1) + b'\x00' + line(-1))


# ---- remote: calls of the commands ----
# A call: command (0-10 in the order of registration, 11 an unknown name,
# 12 stop, 13 restart), the number of parameters and each parameter (kind 0
# a text with its terminator, 1 a small integer -3 + b % 44, 2 a 4-byte
# integer, 3 raw bytes), the number of texts and each text, a flags byte
# (bit 0 raw texts; bits 1-4 all set: the pop fails, with a 4-byte value).
def t(s):
    return b'\x00' + text(s)


def i(n):
    return b'\x01' + bytes([(n + 3) % 44])


def call(command, params=(), texts=(), flags=0, extra=b''):
    out = bytes([command, len(params)]) + b''.join(params) + bytes([len(texts)])
    return out + b''.join(text(s) for s in texts) + bytes([flags]) + extra


write('remote', 'config',
      call(0, [t(b'net'), t(b'port'), t(b'80')]) + call(1, [t(b'net'), t(b'port')]) +
      call(1, [t(b'net'), t(b'none')]) + call(2, [t(b'log'), t(b'config'), t(b'1')]) +
      call(3, [t(b'log'), t(b'config')]) + call(6) + call(0, [t(b'net'), t(b'port'), t(b'')]) +
      call(6))
write('remote', 'files',
      call(7, [t(b'a.log'), t(b'line one\nline two\n'), i(0)]) + call(8, [t(b'a.log'), i(0)]) +
      call(8, [t(b'a.log'), i(-1)]) + call(7, [t(b'dir\\b.log'), t(b'x'), i(-1)]) + call(10) +
      call(9, [], [b'a.log']) + call(9, [], [b'']) + call(10) + call(8, [t(b'empty.log'), i(0)]))
write('remote', 'log_path',
      call(4, [t(b'logs\\deep')]) + call(5) + call(7, [t(b'c.log'), t(b'y'), i(0)]) + call(10) +
      call(4, [t(b'')]) + call(5))
write('remote', 'bad_requests',
      call(0, [t(b'a')]) + call(1, [b'\x03' + text(b'a' * 40), t(b'k')]) +
      call(0, [b'\x03' + text(b's' * 300), t(b'k'), t(b'v')]) + call(9, [], [b'n' * 300], 1) +
      call(8, [t(b'x.log')], [], 0x1e, b'\xff\xff\xe4\xa8') + call(11, [], [], 0, text(b'cmd')) +
      call(0, [t(b'a/b'), t(b'k'), t(b'v')]))
write('remote', 'stop_start',
      call(0, [t(b's'), t(b'k'), t(b'v')]) + bytes([12]) + call(1, [t(b's'), t(b'k')]) + call(5) +
      call(6) + call(10) + bytes([13]) + call(1, [t(b's'), t(b'k')]))
