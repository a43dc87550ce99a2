# POST requests to /healthz around the 1 MiB body limit, each on its own
# connection, sent only up to where the service can tell the size. Prints
# per request the status of the first answer, or "none".
import socket
import sys

port = int(sys.argv[1])
LIMIT = 1 << 20
HEAD = b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"

requests = [
    # Waits for "100 Continue" before sending the body.
    ("declared over", HEAD + b"Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % (LIMIT + 1)),
    # A first chunk of the whole limit, then the header of one more byte.
    ("chunked over", HEAD + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % LIMIT + b"x" * LIMIT + b"\r\n1\r\n"),
    ("at the limit", HEAD + b"Content-Length: %d\r\n\r\n" % LIMIT + b"x" * LIMIT),
]
for name, request in requests:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(request)
    sock.settimeout(60)
    answer = b""
    try:
        while b"\r\n" not in answer:
            got = sock.recv(4096)
            if not got:
                break
            answer += got
    except (ConnectionResetError, socket.timeout):
        pass
    status = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none"
    print(name, status)
    sock.close()
