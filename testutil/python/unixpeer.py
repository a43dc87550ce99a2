"""Socket plumbing of the tests' plug-in stand-ins.

listen() gives a listening Unix socket that appears at its path only once it
is bound (clients never find a socket nobody listens on); lines() yields the
complete lines a client sends, without their line feeds, until it closes.
"""
import os
import socket


def listen(path, timeout):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    server.bind(path + ".tmp")
    os.rename(path + ".tmp", path)
    server.listen(8)
    server.settimeout(timeout)
    return server


def lines(conn):
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield line
